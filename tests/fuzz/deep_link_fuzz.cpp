// Deep links come from other programs. The input goes in as a link, as a deep-link event payload and as a second
// launch's arguments (split at NUL bytes); every page the main window is sent to must be on the site's origin.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_links.hpp"
#include "app/policies.hpp"
#include "fakes/fake_shell.hpp"
#include "support/url.hpp"

namespace {

namespace app = velmora::app;
using velmora::fakes::FakeShell;
using velmora::support::Url;

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()), input.data(),
               detail.c_str());
  std::abort();
}

// One shell for the whole run: a new one per input would make and remove a temporary home each time.
FakeShell& shell() {
  static const std::shared_ptr<FakeShell> instance = [] {
    auto made = FakeShell::create();
    velmora::platform::WindowSpec spec;
    spec.label = "main";
    spec.url = app::site_url();
    if (!made->handle()->create_window(std::move(spec))) std::abort();
    return made;
  }();
  return *instance;
}

void check_target(const Url& target, std::string_view input) {
  if (!app::is_allowed_url(target)) fail("deep link leaves the site", input, target.href());
  const std::string path = target.pathname();
  if (!path.starts_with('/') || path.starts_with("//") || path.find("..") != std::string::npos)
    fail("deep link path escapes", input, target.href());
  const auto again = Url::parse(target.href());
  if (!again || again->href() != target.href()) fail("deep link target does not re-parse", input, target.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Url site = app::site_url();

  if (const auto target = app::deep_link_target(input, site)) check_target(*target, input);
  if (const auto links = app::deep_link_event_links(input)) {
    for (const auto& link : *links)
      if (const auto target = app::deep_link_target(link.href(), site)) check_target(*target, input);
  }

  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    args.emplace_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (const auto link = app::second_launch_link(args); link && !link->starts_with(app::DEEP_LINK_ARGUMENT_PREFIX))
    fail("second launch link lacks the prefix", input, *link);

  FakeShell& fake = shell();
  const auto handle = fake.handle();
  app::open_deep_link(handle, input);
  app::on_deep_link_event(handle, std::string(input));
  app::on_second_instance(handle, args, "/");

  const std::string prefix = "main: navigate ";
  for (const auto& op : fake.log().with_prefix(prefix)) {
    const auto url = Url::parse(std::string_view(op).substr(prefix.size()));
    if (!url) fail("navigation to a URL that does not parse", input, op);
    check_target(*url, input);
  }
  // Cleared at the end, so that the input frees what it allocated and libFuzzer does not run a leak scan each time.
  fake.log().clear();
  return 0;
}
