#pragma once
// URLs of the WHATWG URL Standard (https://url.spec.whatwg.org/): the basic URL parser, the serialiser, the
// API getters and the pathname and search setters, plus the application/x-www-form-urlencoded byte serialiser.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::support {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

class Url {
 public:
  // The basic URL parser with no state override. No value: failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The API getters, each as the standard's getter of that name returns it.
  std::string href() const;
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;
  std::string hostname() const;
  std::string port() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  std::string origin() const;

  // The API setters.
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);

  // The URL record.
  const std::string& scheme() const { return scheme_; }  // lower case, no colon
  bool is_special() const;
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }  // a non-null host, possibly empty
  std::optional<std::uint16_t> port_number() const { return port_; }  // explicit, the default removed
  std::optional<std::uint16_t> effective_port() const;  // explicit, else the scheme's default
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::none;
  std::string host_;  // serialised host
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;

  friend class UrlParser;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded byte serialiser: [A-Za-z0-9*-._] stay, space is "+", the rest %XX.
std::string form_urlencode(std::string_view bytes);

}  // namespace velmora::support
