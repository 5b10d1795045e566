/*
 * Points a null-terminated argv at the caller's own strings and hands it to execv.
 */
#include "platform/posix/relaunch.hpp"

#include <unistd.h>

namespace velmora::platform::posix {

void relaunch(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // Room for the terminator, plus argv[0] when args is empty.
  argv.reserve(args.size() + 2);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  std::string program = exe.string();
  if (argv.empty()) argv.push_back(program.data());  // a program path is always argv[0]
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  ::_exit(1);
}

}  // namespace velmora::platform::posix
