// Parses the input alone and against a fixed base; every URL that parses must serialise to an href that parses
// again to the same href, and the setters must keep that property.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace {

using velmora::support::Url;

void fail(const char* what, std::string_view input, const std::string& href, const std::string& again) {
  std::fprintf(stderr, "%s\ninput: %.*s\nhref:  %s\nagain: %s\n", what, static_cast<int>(input.size()), input.data(),
               href.c_str(), again.c_str());
  std::abort();
}

void check_round_trip(const Url& url, std::string_view input) {
  const std::string href = url.href();
  const auto again = Url::parse(href);
  if (!again) fail("href does not parse", input, href, "");
  if (again->href() != href) fail("re-parse changed the href", input, href, again->href());
  // Every getter runs, so that a bad read in any of them shows under the sanitizers.
  const std::string parts = url.protocol() + url.username() + url.password() + url.host() + url.hostname() +
                            url.port() + url.pathname() + url.search() + url.hash() + url.origin();
  const std::string protocol = url.protocol();
  if (protocol.size() < 2 || protocol.back() != ':' || !href.starts_with(protocol))
    fail("protocol is not the href's scheme and colon", input, href, protocol);
  if (parts.size() < protocol.size()) fail("getters lost the protocol", input, href, parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = Url::parse("https://user:pw@velmoracampus.com:8443/a/b/c?q=1#f");
  if (!base) std::abort();

  for (const Url* against : {static_cast<const Url*>(nullptr), &*base}) {
    const auto url = Url::parse(input, against);
    if (!url) continue;
    check_round_trip(*url, input);

    Url with_path = *url;
    with_path.set_pathname(input);
    check_round_trip(with_path, input);

    Url with_search = *url;
    with_search.set_search(input);
    check_round_trip(with_search, input);
  }
  return 0;
}
