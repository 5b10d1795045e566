/*
 * Holds the rules of the GTK platform layer that need no GTK call: text, JSON and bytes go in, and
 * a value or a refusal comes out. The functions keep no changing state between calls; the ones
 * that touch the disk work on the paths they are given. Some come in pairs that must change
 * together: the bridge script writes the message that the parser reads, and the saved window
 * records are written and read under the same field names. Malformed input is answered with an
 * error, an empty result or a fallback, not with an exception from the JSON parser.
 */
#include "platform/gtk/lx_rules.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmora::platform::lx {

// The key is pasted unescaped into a JavaScript string and, from there, into JSON text. It must
// therefore contain no quotes, backslashes or control characters; the digits made by random_hex
// fit. Where the message handler is absent, the script ends without defining the bridge object.
std::string bridge_script(std::string_view key) {
  // Everything the bridge uses is taken before the page's own scripts can replace it. The message text is put
  // together by hand, so that no toJSON or getter of the page ever sees the key.
  std::string script = R"JS((function () {
  'use strict';
  var key = "@KEY@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.@HANDLER@;
  if (!handler || typeof handler.postMessage !== 'function') return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse, toText = String, PromiseCtor = Promise, ErrorCtor = Error;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var message;
      try {
        var argsText = args === undefined || args === null ? 'null' : stringify(args);
        if (argsText === undefined) argsText = 'null';
        message = '{"key":"' + key + '","cmd":' + stringify(toText(cmd)) + ',"args":' + argsText + '}';
      } catch (e) {
        reject(new ErrorCtor('the arguments cannot be sent: ' + toText(e)));
        return;
      }
      var sent;
      try {
        sent = post(message);
      } catch (e) {
        reject(new ErrorCtor(toText(e && e.message !== undefined ? e.message : e)));
        return;
      }
      sent.then(function (reply) {
        try {
          resolve(reply === undefined || reply === null ? null : parse(reply));
        } catch (e) {
          reject(new ErrorCtor('the answer cannot be read'));
        }
      }, function (e) {
        reject(new ErrorCtor(toText(e && e.message !== undefined ? e.message : e)));
      });
    });
  }
  defineProperty(window, '__velmoraBridge', {
    value: freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  // The search goes on behind the inserted text, so a value that contains its own placeholder
  // cannot cause an endless loop.
  auto replace = [&](std::string_view what, std::string_view with) {
    for (auto at = script.find(what); at != std::string::npos; at = script.find(what, at + with.size()))
      script.replace(at, what.size(), with);
  };
  replace("@KEY@", key);
  replace("@HANDLER@", kBridgeHandler);
  return script;
}

// Checks run from cheap to specific: size, JSON form, key, command name, arguments. Nothing of the
// command is looked at until the key matches.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  if (text.size() > kMaxBridgeMessage) return fail("the command is too large", ErrorCode::invalid_input);
  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // tests.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the command is malformed", ErrorCode::invalid_input);
  auto k = doc.find("key");
  // An empty expected key is refused outright, as otherwise a message with an empty key would
  // match it. A missing key and a wrong one get the same answer.
  if (k == doc.end() || !k->is_string() || key.empty())
    return fail("the command was refused", ErrorCode::invalid_input);
  const auto& given = k->get_ref<const std::string&>();
  // sodium_memcmp needs equal lengths, hence the size test first. Its running time does not depend
  // on where the first difference lies.
  if (given.size() != key.size() || sodium_memcmp(given.data(), key.data(), key.size()) != 0)
    return fail("the command was refused", ErrorCode::invalid_input);
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return fail("the command has no name", ErrorCode::invalid_input);
  // Arguments default to an empty object. The script sends null when the page gives none, so
  // callers see {} for both null and a missing field.
  BridgeMessage message{cmd->get<std::string>(), nlohmann::json::object()};
  auto args = doc.find("args");
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return fail("the command's arguments must be an object", ErrorCode::invalid_input);
    message.args = std::move(*args);
  }
  return message;
}

// Gives the path in the form of a lookup key: "app.js?v=2#top" becomes "/app.js", and an empty
// path becomes "/". Percent escapes are left as they are.
std::string asset_key(std::string_view path) {
  auto end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  return key;
}

std::string plain_file_name(std::string_view suggested) {
  // Both kinds of slash count as separators, so "..\\docs/a.txt" is reduced to "a.txt".
  auto slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
  std::string name;
  for (char c : suggested) {
    // Compared as unsigned, because bytes of UTF-8 sequences may be negative as plain char and
    // would be dropped as control characters.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    name.push_back(c);
  }
  // Leading dots would hide the file or name the folder itself; trailing dots and spaces are trimmed too.
  auto first = name.find_first_not_of(". ");
  // A name made up of dots and spaces, such as "..", becomes empty here and gets the fallback at
  // the end.
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.size() > 200) {
    // The limit counts bytes. If byte 200 continues a UTF-8 character, the cut moves back to that
    // character's first byte: with a two-byte character at 199 and 200, the name is cut to 199
    // bytes and no half character remains.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.empty() ? std::string("Dosya") : name;
}

// Picks a name but creates nothing. symlink_status looks at the link itself, so a link whose
// target is gone still counts as taken.
std::filesystem::path unique_destination(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto first = folder / name;
  if (!std::filesystem::exists(std::filesystem::symlink_status(first, ec))) return first;
  // The number goes before the last extension: "a.tar.gz" becomes "a.tar (1).gz". A dot in first
  // place starts no extension, so ".profile" becomes ".profile (1)".
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (unsigned n = 1;; ++n) {
    auto candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

namespace {

// Changes ASCII letters only and ignores the locale, so key names and schemes compare the same on
// every system.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> key_name(std::string_view key) {
  // Left is the accepted spelling in lower case, right the key name GTK's parser knows.
  // Punctuation needs its name there: "-" has to become "minus".
  static const std::map<std::string, std::string> named = {
      {"plus", "plus"},
      {"=", "equal"},
      {"-", "minus"},
      {"+", "plus"},
      {",", "comma"},
      {".", "period"},
      {"/", "slash"},
      {";", "semicolon"},
      {"'", "apostrophe"},
      {"[", "bracketleft"},
      {"]", "bracketright"},
      {"\\", "backslash"},
      {"`", "grave"},
      {"*", "asterisk"},
      {"_", "underscore"},
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"esc", "Escape"},
      {"escape", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"insert", "Insert"},
  };
  if (key.empty()) return std::nullopt;
  auto low = lower(key);
  if (auto it = named.find(low); it != named.end()) return it->second;
  if (key.size() == 1 && ((low[0] >= 'a' && low[0] <= 'z') || (low[0] >= '0' && low[0] <= '9'))) return low;
  // A lone "f" was returned above as a letter. Here "F5" gives "F5", while "F25" and "f1x" name no
  // key.
  if (low.size() >= 2 && low[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < low.size(); ++i) {
      if (low[i] < '0' || low[i] > '9') return std::nullopt;
      n = n * 10 + (low[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

// The last part is the key and all parts before it are modifiers: "CmdOrCtrl+Shift+P" gives
// "<Control><Shift>p". One unknown part voids the whole text, so a misspelt modifier does not
// leave a different shortcut behind.
std::optional<std::string> gtk_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  std::string_view rest = text;
  // "Ctrl++" names the plus key.
  bool plus_key = rest.size() >= 2 && rest.substr(rest.size() - 2) == "++";
  // Both signs are removed, the separator and the key, and the key is put back after splitting:
  // "Ctrl++" becomes "Ctrl" and "+", which gives "<Control>plus".
  if (plus_key) rest.remove_suffix(2);
  while (!rest.empty()) {
    auto at = rest.find('+');
    parts.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (plus_key) parts.emplace_back("+");
  if (parts.empty()) return std::nullopt;
  std::string modifiers;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto m = lower(parts[i]);
    // Command has no key of its own on Linux; Control takes its place.
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      modifiers += "<Control>";
    else if (m == "shift")
      modifiers += "<Shift>";
    else if (m == "alt" || m == "option")
      modifiers += "<Alt>";
    else if (m == "super" || m == "meta")
      modifiers += "<Super>";
    else
      return std::nullopt;
  }
  // A text ending in a single separator, such as "Ctrl+", leaves "Ctrl" in the place of the key
  // and is refused here.
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return modifiers + *key;
}

// Works on single characters, so the ampersands it inserts are not escaped again. Quotes stay as
// they are: the result suits text between tags, not attribute values.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  std::string_view prefix = kDeepLinkScheme;
  // Starts at 1 because the first argument is the program itself. The scheme matches in any case,
  // the link keeps its own spelling, and a bare scheme with nothing behind it is not a link.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].size() > prefix.size() && lower(args[i].substr(0, prefix.size())) == prefix) links.push_back(args[i]);
  return links;
}

// Escapes in two layers, which must stay in this order: first the quoting rules of the Exec line,
// then those of strings in a desktop entry. For $x the first layer gives "\$x" with its quotes,
// and the second doubles the backslash.
std::string quote_exec_argument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would vanish between the spaces of the command line.
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string inner;
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner.push_back('\\');
    // A percent sign starts a field code in Exec, quoted or not, so a literal one is doubled: 50%
    // becomes 50%%.
    if (c == '%') inner.push_back('%');
    inner.push_back(c);
  }
  if (quote) inner = "\"" + inner + "\"";
  // The value is a string of the entry file: its own escapes apply on top.
  std::string out;
  for (char c : inner) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string autostart_entry(std::string_view name, const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::string exec = quote_exec_argument(program.string());
  for (const auto& arg : args) exec += " " + quote_exec_argument(arg);
  // A line break in the name would end the Name line and let the rest of it be read as further
  // entries.
  std::string clean_name;
  for (char c : name)
    if (c != '\n' && c != '\r') clean_name.push_back(c);
  return "[Desktop Entry]\nType=Application\nName=" + clean_name + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

// An entry counts as active unless its main group says Hidden=true; an empty text is therefore
// active.
bool entry_is_active(std::string_view entry_text) {
  std::istringstream in{std::string(entry_text)};
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Other groups, such as those for actions, may have keys of the same name, which must not
      // count.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto k = line.substr(0, eq), v = line.substr(eq + 1);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    if (k == "Hidden" && v == "true") return false;
  }
  return true;
}

// A bad record is dropped alone and the others are kept. Text that is not a JSON object gives an
// empty result, as if nothing had been saved.
SavedWindows parse_saved_windows(std::string_view json_text) {
  SavedWindows out;
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return out;
  for (auto& [label, record] : doc.items()) {
    if (!record.is_object()) continue;
    SavedWindow w;
    bool ok = true;
    auto integer = [&](const char* name, int& field) {
      auto it = record.find(name);
      if (it == record.end() || !it->is_number_integer()) {
        ok = false;
        return;
      }
      // Read at 64 bits and checked before it is trusted as an int. An out-of-range value clears
      // ok, so the narrowed number below is not used.
      auto v = it->get<std::int64_t>();
      if (v < -1'000'000 || v > 1'000'000) ok = false;
      field = static_cast<int>(v);
    };
    auto flag = [&](const char* name, bool& field) {
      auto it = record.find(name);
      if (it == record.end() || !it->is_boolean()) {
        ok = false;
        return;
      }
      field = it->get<bool>();
    };
    integer("width", w.width);
    integer("height", w.height);
    integer("x", w.x);
    integer("y", w.y);
    flag("maximized", w.maximized);
    flag("visible", w.visible);
    flag("decorated", w.decorated);
    flag("fullscreen", w.fullscreen);
    // All eight fields must be present with the right type. The size must be at least 1 by 1,
    // while x and y may be negative, as on a monitor left of the main one.
    if (ok && w.width >= 1 && w.height >= 1) out[label] = w;
  }
  return out;
}

std::string serialise_saved_windows(const SavedWindows& windows) {
  nlohmann::json doc = nlohmann::json::object();
  // The names must match those in parse_saved_windows, which drops a record if one of them is
  // missing.
  for (const auto& [label, w] : windows)
    doc[label] = {{"width", w.width},
                  {"height", w.height},
                  {"x", w.x},
                  {"y", w.y},
                  {"maximized", w.maximized},
                  {"visible", w.visible},
                  {"decorated", w.decorated},
                  {"fullscreen", w.fullscreen}};
  return doc.dump();
}

// True if at least one corner pixel of the window lies on a monitor; without monitors it is false.
// Corners are the last pixels inside: x 0 and width 800 give 799. A monitor's far edge is outside,
// so on one 1920 wide starting at 0, x 1919 counts and 1920 does not.
bool corner_on_monitor(const SavedWindow& window, std::span<const Rect> monitors) {
  const std::array<std::pair<long, long>, 4> corners = {{
      {window.x, window.y},
      {long{window.x} + window.width - 1, window.y},
      {window.x, long{window.y} + window.height - 1},
      {long{window.x} + window.width - 1, long{window.y} + window.height - 1},
  }};
  for (const auto& m : monitors)
    for (const auto& [cx, cy] : corners)
      if (cx >= m.x && cx < long{m.x} + m.width && cy >= m.y && cy < long{m.y} + m.height) return true;
  return false;
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  // The temporary file is in the same folder, so the rename stays within one file system and
  // replaces the target in one step: readers find the old content or the new. The process id keeps
  // two running programs from sharing a temporary file.
  auto temp = path;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered data may fail only when it is flushed, so this comes before the test of the stream.
    // The block then closes the file before the rename.
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return fail("cannot write " + temp.string());
    }
  }
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    // A separate error code, so that the clean-up does not overwrite the reason reported below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail("cannot replace " + path.string() + ": " + ec.message());
  }
  return {};
}

// Nothing is returned if the file cannot be opened or is larger than cap; a file of exactly cap
// bytes passes, and an empty file gives an empty string. Reading stops at the first block past the
// cap, so a huge file is not loaded whole.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  std::array<char, 8192> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and sets the fail state, but its bytes still count;
    // gcount() tells how many there are.
    out.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (out.size() > cap) return std::nullopt;
  }
  return out;
}

// Walks the chunks up to IEND to detect a file that was cut off. Checksums and image data are not
// examined, and bytes after IEND are ignored.
bool png_is_complete(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < sizeof signature || !std::equal(std::begin(signature), std::end(signature), bytes.begin()))
    return false;
  std::size_t at = sizeof signature;
  // A chunk takes 12 bytes besides its data: length, type and checksum, four each. A 13-byte
  // header chunk at offset 8 thus leads to offset 33.
  while (bytes.size() - at >= 12) {
    std::uint32_t length = (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
                           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
    // Compared by subtraction, which cannot wrap since at least 12 bytes remain. It also keeps the
    // offset within the data, as the loop condition needs.
    if (length > bytes.size() - at - 12) return false;
    bool end = bytes[at + 4] == 'I' && bytes[at + 5] == 'E' && bytes[at + 6] == 'N' && bytes[at + 7] == 'D';
    at += 12 + std::size_t{length};
    if (end) return true;
  }
  return false;
}

// Gives two characters per byte, so 16 bytes make 32 characters.
std::string random_hex(std::size_t bytes) {
  // sodium_init may be called repeatedly: it returns 1 if the library is already set up, and a
  // negative value only on failure.
  if (sodium_init() < 0) std::abort();  // no source of randomness: nothing of the bridge could be trusted
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : raw) {
    // High half first: 0x3f becomes "3f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace velmora::platform::lx
