/*
 * Compiles URL patterns and label globs and matches text against them. UrlPattern::compile has
 * parse_constructor_string cut the pattern into component strings, then compile_component turns
 * each into fixed runs and wildcards, with canonical_text bringing the fixed runs into the form a
 * parsed URL has. Matching compares component by component, and all must agree. Only "*" is
 * supported as a special form; a pattern with groups, names or expressions does not compile. Glob
 * is independent of this: it has its own tokens and a recursive matcher.
 */
#include "context/url_pattern.hpp"

#include <algorithm>
#include <utility>

namespace velmora::context {
namespace {

// Tokens of the URL Pattern Standard's tokenizer, as far as the accepted forms need them.
enum class TokenKind { character, escaped, asterisk, modifier, name, regexp, open, close, invalid };

// begin and end cut the source text, backslash included, while `value` holds the bare character.
struct Token {
  TokenKind kind;
  std::size_t begin;  // index in the input
  std::size_t end;
  char value;  // the character (for character, escaped, modifier)
};

// Decides whether a ":" opens a named group: ":id" does, while the ":" of ":3000" or "://" stays a
// plain character and can act as a separator. Bytes from 0x80 up count as letters, so names in
// UTF-8 are recognised.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::vector<Token> tokenize(std::string_view input) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < input.size();) {
    const char c = input[i];
    if (c == '\\') {
      if (i + 1 >= input.size()) {
        // A backslash at the very end escapes nothing; the token makes compile_component refuse
        // the pattern.
        tokens.push_back({TokenKind::invalid, i, i + 1, c});
        ++i;
      } else {
        // The token covers two bytes but carries only the second, so "\*" means a literal star.
        tokens.push_back({TokenKind::escaped, i, i + 2, input[i + 1]});
        i += 2;
      }
      continue;
    }
    TokenKind kind = TokenKind::character;
    if (c == '*') {
      kind = TokenKind::asterisk;
    } else if (c == '?' || c == '+') {
      kind = TokenKind::modifier;
    } else if (c == ':' && i + 1 < input.size() && is_name_start(input[i + 1])) {
      kind = TokenKind::name;
    } else if (c == '(') {
      // The group's contents are not read as a unit. That is enough, because this one token
      // already makes its component fail to compile.
      kind = TokenKind::regexp;
    } else if (c == '{') {
      kind = TokenKind::open;
    } else if (c == '}') {
      kind = TokenKind::close;
    }
    tokens.push_back({kind, i, i + 1, c});
    ++i;
  }
  return tokens;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Changes A to Z only, whatever the locale, and leaves the bytes of UTF-8 sequences alone.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The component strings a constructor string yields; absent components match anything.
struct ComponentStrings {
  std::array<std::optional<std::string>, URL_COMPONENT_COUNT> value;
  std::optional<std::string>& operator[](UrlComponent c) { return value[static_cast<std::size_t>(c)]; }
};

// The standard's constructor-string parser, for strings with a protocol (there is no base URL here).
std::optional<ComponentStrings> parse_constructor_string(std::string_view input) {
  const std::vector<Token> tokens = tokenize(input);
  // Escaped characters do not count, so an escaped separator does not split the pattern. An index
  // past the end is simply false, which lets callers look ahead freely.
  auto is_char = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == TokenKind::character && tokens[i].value == c;
  };
  // "?" starts the search unless it modifies the token before it.
  auto is_search_prefix = [&](std::size_t i) {
    if (i >= tokens.size() || tokens[i].value != '?') return false;
    if (tokens[i].kind == TokenKind::character) return true;
    if (tokens[i].kind != TokenKind::modifier) return false;
    if (i == 0) return true;
    const TokenKind before = tokens[i - 1].kind;
    return before != TokenKind::name && before != TokenKind::regexp && before != TokenKind::close &&
           before != TokenKind::asterisk;
  };
  auto text = [&](std::size_t from, std::size_t to) {
    if (from >= to) return std::string();
    // Cuts from the input and not from the token values: escapes must survive, because
    // compile_component tokenizes the piece again.
    return std::string(input.substr(tokens[from].begin, tokens[to - 1].end - tokens[from].begin));
  };

  ComponentStrings result;
  std::size_t colon = 0;
  while (colon < tokens.size() && !is_char(colon, ':')) ++colon;
  if (colon == tokens.size()) return std::nullopt;  // relative: needs a base URL
  result[UrlComponent::protocol] = text(0, colon);
  // Special schemes follow other host and path rules, so this choice also shapes the authority and
  // the empty path below.
  const bool special = is_special_scheme(ascii_lower(*result[UrlComponent::protocol]));

  std::size_t i = colon + 1;
  bool authority = false;
  if (is_char(i, '/') && is_char(i + 1, '/')) {
    authority = true;
    i += 2;
  } else if (special) {
    // A special scheme has a host even when the two slashes are not written.
    authority = true;
  }

  if (authority) {
    // Identity: up to the last "@" before the path, search or hash.
    std::size_t stop = i;
    while (stop < tokens.size() && !is_char(stop, '/') && !is_search_prefix(stop) && !is_char(stop, '#')) ++stop;
    // `stop` stands for "no @ found". Otherwise the last one wins, so an "@" inside the user part
    // stays there.
    std::size_t at = stop;
    for (std::size_t k = i; k < stop; ++k) {
      if (is_char(k, '@')) at = k;
    }
    if (at != stop) {
      std::size_t password = i;
      while (password < at && !is_char(password, ':')) ++password;
      result[UrlComponent::username] = text(i, password);
      // Without a ":" the password stays unset and matches anything; with no "@" at all, so does
      // the user name.
      if (password < at) result[UrlComponent::password] = text(password + 1, at);
      i = at + 1;
    }
    // Hostname, up to a port's ":" outside IPv6 brackets.
    std::size_t host_end = i;
    // In "[::1]:80" the colons inside the brackets are passed over, giving the host "[::1]" and
    // the port "80".
    int brackets = 0;
    while (host_end < stop) {
      if (is_char(host_end, '[')) ++brackets;
      if (is_char(host_end, ']')) --brackets;
      if (brackets == 0 && is_char(host_end, ':')) break;
      ++host_end;
    }
    result[UrlComponent::hostname] = text(i, host_end);
    // A pattern that names a host but no port matches the default port only: "https://site/*" must not
    // admit the same host on another port.
    result[UrlComponent::port] = host_end < stop ? text(host_end + 1, stop) : std::string();
    i = stop;
  }

  // Pathname, search and hash.
  std::size_t path_end = i;
  while (path_end < tokens.size() && !is_search_prefix(path_end) && !is_char(path_end, '#')) ++path_end;
  // If the pattern ends right after the host, pathname, search and hash all stay unset and match
  // anything.
  if (path_end > i) {
    result[UrlComponent::pathname] = text(i, path_end);
  } else if (path_end < tokens.size()) {
    result[UrlComponent::pathname] = special ? "/" : "";  // a search or hash follows directly
  }
  i = path_end;
  if (i < tokens.size() && is_search_prefix(i)) {
    std::size_t search_end = i + 1;
    while (search_end < tokens.size() && !is_char(search_end, '#')) ++search_end;
    // The leading "?" is left out, as the query it is compared with has none.
    result[UrlComponent::search] = text(i + 1, search_end);
    i = search_end;
  }
  if (i < tokens.size()) {
    if (!result[UrlComponent::search]) result[UrlComponent::search] = "";
    result[UrlComponent::hash] = text(i + 1, tokens.size());
  }
  return result;
}

// The standard's encoding callbacks for the fixed text of each component.
std::optional<std::string> canonical_text(UrlComponent component, std::string_view text, bool special) {
  switch (component) {
    case UrlComponent::protocol: {
      std::string lowered = ascii_lower(text);
      // Anything outside the characters of a scheme refuses the pattern, as no parsed URL could
      // match it.
      for (char c : lowered) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return std::nullopt;
      }
      return lowered;
    }
    case UrlComponent::username:
    case UrlComponent::password:
      return std::string(text);
    case UrlComponent::hostname: {
      if (text.empty()) return std::string();
      const auto url =
          support::Url::parse(std::string(special ? "https://" : "x-pattern://") + std::string(text) + "/");
      if (!url) return std::nullopt;
      return url->hostname();
    }
    case UrlComponent::port:
      if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
      return std::string(text);
    case UrlComponent::pathname: {
      // A part that does not start with "/" is canonicalised behind "/-", which is then taken off again.
      const bool leading_slash = !text.empty() && text.front() == '/';
      // For "/a*b" the run "b" is parsed as "/-b" and loses its first two characters again. The
      // "-" keeps a run such as ".." from being resolved as a parent folder.
      const std::string prefix = leading_slash ? "" : "/-";
      const auto url =
          support::Url::parse(std::string(special ? "https://h" : "x-pattern:") + prefix + std::string(text));
      if (!url) return std::nullopt;
      std::string path = url->pathname();
      if (!leading_slash) path.erase(0, std::min<std::size_t>(2, path.size()));
      return path;
    }
    case UrlComponent::search: {
      // The parser applies its own escaping to the run, so a character it percent-encodes in a URL
      // is encoded in the pattern too.
      const auto url = support::Url::parse(std::string("https://h/?") + std::string(text));
      if (!url) return std::nullopt;
      return url->query().value_or("");
    }
    case UrlComponent::hash: {
      const auto url = support::Url::parse(std::string("https://h/#") + std::string(text));
      if (!url) return std::nullopt;
      return url->fragment().value_or("");
    }
  }
  return std::nullopt;
}

// A component string of fixed text and "*" only; the fixed runs are canonicalised one by one.
std::optional<std::vector<ComponentPattern::Part>> compile_component(UrlComponent component, std::string_view input,
                                                                     bool special) {
  std::vector<ComponentPattern::Part> parts;
  std::string pending;
  // Ends the current fixed run. An empty run adds no part, so an empty component string compiles
  // to no parts at all and then matches only an empty value.
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    auto canonical = canonical_text(component, pending, special);
    pending.clear();
    if (!canonical) return false;
    if (!canonical->empty()) parts.push_back({false, std::move(*canonical)});
    return true;
  };
  for (const Token& token : tokenize(input)) {
    switch (token.kind) {
      case TokenKind::character:
      case TokenKind::escaped:
        pending += token.value;
        break;
      case TokenKind::asterisk:
        if (!flush()) return std::nullopt;
        // Neighbouring stars become one wildcard, which accepts the same text.
        if (parts.empty() || !parts.back().wildcard) parts.push_back({true, {}});
        break;
      default:
        return std::nullopt;  // groups, names, expressions and modifiers are not accepted
    }
  }
  if (!flush()) return std::nullopt;
  return parts;
}

}  // namespace

// Stands for a component the pattern did not name; the single wildcard also accepts an empty
// value.
ComponentPattern ComponentPattern::any() {
  ComponentPattern pattern;
  pattern.parts_.push_back({true, {}});
  return pattern;
}

bool ComponentPattern::matches(std::string_view value) const {
  // Fixed runs and full wildcards: the classic wildcard match, backtracking to the latest wildcard only.
  const std::size_t count = parts_.size();
  std::size_t part = 0, pos = 0;
  std::optional<std::size_t> star_part, star_pos;
  for (;;) {
    if (part < count && parts_[part].wildcard) {
      // Remembers where to resume: the part after the star and the position it was met at, so the
      // star first takes nothing. An earlier star can be forgotten, because the runs before this
      // one already sit as far left as they can.
      star_part = ++part;
      star_pos = pos;
      continue;
    }
    // `pos` never passes the end of the value, so substr does not throw.
    if (part < count && value.substr(pos).starts_with(parts_[part].text)) {
      pos += parts_[part].text.size();
      ++part;
      continue;
    }
    // All parts are used up; the value must be too, unless a closing wildcard takes the rest.
    if (part == count && (pos == value.size() || (count > 0 && parts_[count - 1].wildcard))) return true;
    if (!star_part || *star_pos >= value.size()) return false;
    // Lets the latest star take one more character and tries again. With "/a*b" and "/axbb", the
    // "b" fails at position 2, fits at 3 with one character left over, and fits at 4, where the
    // value ends.
    part = *star_part;
    pos = ++*star_pos;
  }
}

// Shows the canonical form, not the text as written. Characters with a meaning in patterns get a
// backslash, so that a literal star can be told from a wildcard.
std::string ComponentPattern::pattern_string() const {
  std::string out;
  for (const Part& part : parts_) {
    if (part.wildcard) {
      out += '*';
      continue;
    }
    for (char c : part.text) {
      if (c == '*' || c == '?' || c == '+' || c == ':' || c == '(' || c == ')' || c == '{' || c == '}' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
  }
  return out;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  auto strings = parse_constructor_string(pattern);
  if (!strings) return std::nullopt;
  UrlPattern compiled;
  compiled.text_ = std::string(pattern);
  std::optional<std::string> protocol = (*strings)[UrlComponent::protocol];
  // The protocol is compared as text, so one with a wildcard, such as "http*", counts as not
  // special.
  const bool special = protocol && is_special_scheme(ascii_lower(*protocol));
  // A special scheme's default port is written as no port.
  auto& port = (*strings)[UrlComponent::port];
  if (special && port) {
    const auto default_port = support::default_port(ascii_lower(*protocol));
    // ":443" with https is the same as no port, and a parsed URL reports its default port as
    // empty; left as "443" the pattern would match no URL.
    if (default_port && *port == std::to_string(*default_port)) *port = "";
  }
  for (std::size_t c = 0; c < URL_COMPONENT_COUNT; ++c) {
    const auto& text = strings->value[c];
    // Unset and empty differ: unset accepts anything, while an empty string accepts only an empty
    // value.
    if (!text) {
      compiled.components_[c] = ComponentPattern::any();
      continue;
    }
    auto parts = compile_component(static_cast<UrlComponent>(c), *text, special);
    // One component that does not compile refuses the whole pattern, so no weaker pattern is left
    // behind.
    if (!parts) return std::nullopt;
    compiled.components_[c].parts_ = std::move(*parts);
  }
  return compiled;
}

bool UrlPattern::matches(const support::Url& url) const {
  std::string protocol = url.protocol();
  // The pattern's protocol was cut before its ":", so the URL's must lose it as well.
  if (!protocol.empty() && protocol.back() == ':') protocol.pop_back();
  // The order must be that of UrlComponent, since the index alone pairs a value with its compiled
  // component. A URL without a query or fragment counts as having an empty one.
  const std::string values[URL_COMPONENT_COUNT] = {
      protocol,   url.username(), url.password(),           url.hostname(),
      url.port(), url.pathname(), url.query().value_or(""), url.fragment().value_or("")};
  for (std::size_t c = 0; c < URL_COMPONENT_COUNT; ++c) {
    if (!components_[c].matches(values[c])) return false;
  }
  return true;
}

// Text that does not parse as a URL matches no pattern, not even one made of wildcards.
bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = support::Url::parse(url);
  return parsed && matches(*parsed);
}

// --- globs ---------------------------------------------------------------------------------------------------

std::optional<Glob> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.text_ = std::string(pattern);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    Token token;
    if (c == '*') {
      token.kind = Token::Kind::any_run;
    } else if (c == '?') {
      token.kind = Token::Kind::any_one;
    } else if (c == '[') {
      token.kind = Token::Kind::set;
      std::size_t j = i + 1;
      // "!" negates only in this first place; later in the set it is an ordinary member.
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      // A "]" right after the opening bracket is a member, as in the usual glob.
      const std::size_t first = j;
      while (j < pattern.size() && (pattern[j] != ']' || j == first)) {
        // A "-" makes a range only with a member on both sides: "[a-c]" is one range, while "[a-]"
        // holds "a" and "-". A range that runs backwards, such as "[c-a]", refuses the glob.
        if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
          if (pattern[j] > pattern[j + 2]) return std::nullopt;
          token.ranges.emplace_back(pattern[j], pattern[j + 2]);
          j += 3;
        } else {
          // A single member is stored as a range of one, so matching needs just one test.
          token.ranges.emplace_back(pattern[j], pattern[j]);
          ++j;
        }
      }
      if (j >= pattern.size()) return std::nullopt;  // unclosed set
      // Leaves `i` on the closing bracket; the loop's own step then moves past it.
      i = j;
    } else {
      token.literal = c;
    }
    glob.tokens_.push_back(std::move(token));
  }
  return glob;
}

// The glob has to cover the whole label: "ma" does not match "main".
bool Glob::matches(std::string_view label) const { return match_from(0, label); }

// Handles tokens one after another and calls itself only at a "*". `rest` is the part of the label
// not yet consumed.
bool Glob::match_from(std::size_t index, std::string_view rest) const {
  for (; index < tokens_.size(); ++index) {
    const Token& token = tokens_[index];
    switch (token.kind) {
      case Token::Kind::any_run:
        // Collapse runs of "*" and try each split; labels are short.
        while (index + 1 < tokens_.size() && tokens_[index + 1].kind == Token::Kind::any_run) ++index;
        // Runs up to and including the full length, so that a star may take everything or nothing.
        // For "ma*" and "main" the rest is "in", and the try with skip 2 leaves an empty rest and
        // succeeds.
        for (std::size_t skip = 0; skip <= rest.size(); ++skip) {
          if (match_from(index + 1, rest.substr(skip))) return true;
        }
        return false;
      case Token::Kind::any_one:
        // "?" needs one byte to take; it does not match an empty rest.
        if (rest.empty()) return false;
        break;
      case Token::Kind::set: {
        if (rest.empty()) return false;
        const char c = rest.front();
        const bool member = std::any_of(token.ranges.begin(), token.ranges.end(),
                                        [c](const auto& range) { return c >= range.first && c <= range.second; });
        // Covers both kinds of set: a plain one refuses a non-member, a negated one refuses a
        // member. With "[!a-c]", "b" fails and "x" passes.
        if (member == token.negated) return false;
        break;
      }
      case Token::Kind::literal:
        if (rest.empty() || rest.front() != token.literal) return false;
        break;
    }
    // Only the cases that take exactly one byte get here, each after checking that one is left; a
    // "*" has already returned.
    rest.remove_prefix(1);
  }
  // The tokens are used up, so any byte still left means the label is longer than the glob allows.
  // An empty glob therefore matches only an empty label.
  return rest.empty();
}

}  // namespace velmora::context
