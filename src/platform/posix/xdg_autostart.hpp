#pragma once
// Launch at login through an XDG autostart entry: "<config>/autostart/<name>.desktop".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/services.hpp"

namespace velmora::platform::posix {

// One argument of an Exec key, quoted as the freedesktop desktop-entry format requires: reserved characters put the
// argument in double quotes with ", `, $ and \ escaped; "%" is doubled (field codes); then the string-value
// escapes (\\, \n, \t, \r) apply to the whole value.
std::string quote_exec_argument(std::string_view argument);
// The whole Exec value: the program, then the arguments.
std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& args);
// The entry text written to the autostart folder.
std::string autostart_entry(std::string_view name, const std::filesystem::path& program,
                            const std::vector<std::string>& args);
// True when the entry text does not switch itself off (Hidden=true in its [Desktop Entry] group).
bool entry_is_active(std::string_view entry_text);

class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_path, std::string name, std::filesystem::path program,
               std::vector<std::string> args);
  Result<bool> is_enabled() override;
  Status enable() override;
  Status disable() override;

  const std::filesystem::path& entry_path() const { return entry_path_; }

 private:
  std::filesystem::path entry_path_;
  std::string name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Fails when neither is usable.
Result<std::filesystem::path> xdg_config_home();

// Writes `bytes` to `path` through a temporary file in the same folder and a rename, creating the folder.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora::platform::posix
