#pragma once
// URL patterns of the URL Pattern Standard (https://urlpattern.spec.whatwg.org/), for the pattern forms the
// access rules use: a constructor string made of fixed text and "*" wildcards. Components the string leaves
// out match anything. Named groups, regular-expression groups, "{...}" groups and modifiers are not accepted.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url.hpp"

namespace velmora::context {

enum class UrlComponent { protocol, username, password, hostname, port, pathname, search, hash };
inline constexpr std::size_t URL_COMPONENT_COUNT = 8;

// One compiled component: a sequence of fixed texts and full wildcards, matched against the whole value.
class ComponentPattern {
 public:
  struct Part {
    bool wildcard = false;
    std::string text;  // fixed text (canonical form); empty for a wildcard
  };
  static ComponentPattern any();
  bool matches(std::string_view value) const;
  // The pattern string as the standard's component getters print it ("*", "/x*", ...).
  std::string pattern_string() const;
  const std::vector<Part>& parts() const { return parts_; }

 private:
  friend class UrlPattern;
  std::vector<Part> parts_;
};

class UrlPattern {
 public:
  // Parses and compiles a constructor string such as "https://example.com/*". No value: not a valid pattern
  // of the accepted forms.
  static std::optional<UrlPattern> compile(std::string_view pattern);

  // Matches a parsed URL's components: protocol without ":", hostname, port ("" for the default port),
  // pathname, search without "?", hash without "#".
  bool matches(const support::Url& url) const;
  // Parses `url` first; an unparsable text matches nothing.
  bool matches(std::string_view url) const;

  const std::string& text() const { return text_; }
  const ComponentPattern& component(UrlComponent which) const { return components_[static_cast<std::size_t>(which)]; }

 private:
  std::string text_;
  std::array<ComponentPattern, URL_COMPONENT_COUNT> components_;
};

// Label patterns: "*" any run of characters, "?" one character, "[...]" one character of a set ("[!...]"
// negated, "a-z" ranges); everything else is matched exactly.
class Glob {
 public:
  static std::optional<Glob> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { literal, any_one, any_run, set } kind = Kind::literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // inclusive, for sets
  };
  bool match_from(std::size_t token, std::string_view rest) const;
  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace velmora::context
