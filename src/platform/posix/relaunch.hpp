#pragma once
// Replaces the running process with `exe`, started with `args` (the program path first, as argv[0]).
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform::posix {

// execv; when that fails the process ends with _exit(1), since nothing of the old run may continue.
[[noreturn]] void relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace velmora::platform::posix
