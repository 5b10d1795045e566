/*
 * Turns launch at login on and off by writing or removing one desktop-entry file. That file is the
 * only record of the state, so a query reads and parses it again and sees edits made by other
 * programs. Enabling builds the whole text from the stored name, program and arguments, then swaps
 * it into place through a temporary file. Command text is escaped in two layers, first for each
 * argument and then over the joined line, and the reader's parsing does not undo either.
 */
#include "platform/posix/xdg_autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velmora::platform::posix {

namespace {

bool is_reserved(char c) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  return reserved.find(c) != std::string_view::npos;
}

// The string-value escapes of the freedesktop desktop-entry format.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (char c : value) {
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
        out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string doubled;
  for (char c : argument) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  // An empty argument must be quoted, or it would vanish from the command line. A percent sign
  // alone does not call for quotes: 100% becomes 100%% and stays bare.
  bool needs_quotes = doubled.empty();
  for (char c : doubled) needs_quotes = needs_quotes || is_reserved(c);
  if (!needs_quotes) return doubled;
  std::string quoted = "\"";
  for (char c : doubled) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = quote_exec_argument(program.string());
  for (const auto& arg : args) line += " " + quote_exec_argument(arg);
  // This layer must come last, because it also doubles the backslashes that quoting added: the
  // argument a$b is quoted as "a\$b" and stored as "a\\$b".
  return escape_string_value(line);
}

std::string autostart_entry(std::string_view name, const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_string_value(name) + "\n";
  text += "Exec=" + exec_line(program, args) + "\n";
  text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

bool entry_is_active(std::string_view entry_text) {
  std::istringstream in{std::string(entry_text)};
  std::string line;
  bool in_main_group = false;
  while (std::getline(in, line)) {
    auto text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Any other group header clears the flag, so a Hidden key in a later group has no effect.
      in_main_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The match is exact and case-sensitive, so "True" or "1" leaves the entry active.
    if (trim(text.substr(0, eq)) == "Hidden" && trim(text.substr(eq + 1)) == "true") return false;
  }
  return true;
}

XdgAutostart::XdgAutostart(std::filesystem::path entry_path, std::string name, std::filesystem::path program,
                           std::vector<std::string> args)
    : entry_path_(std::move(entry_path)),
      name_(std::move(name)),
      program_(std::move(program)),
      args_(std::move(args)) {}

Result<bool> XdgAutostart::is_enabled() {
  std::ifstream in(entry_path_, std::ios::binary);
  // A file that cannot be opened, whether absent or unreadable, counts as disabled and not as an
  // error.
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return entry_is_active(text.str());
}

Status XdgAutostart::enable() { return write_file_atomically(entry_path_, autostart_entry(name_, program_, args_)); }

Status XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_path_, ec);
  // Removing an absent file leaves the error code clear, so disabling twice succeeds.
  if (ec) return fail("cannot remove " + entry_path_.string() + ": " + ec.message());
  return {};
}

Result<std::filesystem::path> xdg_config_home() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".config";
  return fail("neither XDG_CONFIG_HOME nor HOME names a folder", ErrorCode::not_found);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
  // Staying in the target's folder keeps both names on one file system, which rename needs to
  // replace the old file in one step.
  std::string temp = path.string() + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return fail("cannot create a file beside " + path.string() + ": " + std::strerror(errno));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    auto written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A short write just advances the pointer and loops; a zero return counts as failure, so the
    // loop cannot spin forever.
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // mkstemp creates the file for its owner only, hence the mode change. Syncing before the rename
  // keeps the final name from pointing at contents not yet flushed.
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // The close is the left operand so that the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int saved = errno;
    ::unlink(temp.c_str());
    return fail("cannot write " + path.string() + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace velmora::platform::posix
