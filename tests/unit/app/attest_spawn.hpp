/*
 * Offers two building blocks for checks against an outside tool: a child process whose output is
 * read to its end before it is reaped, and a scratch file tied to an object's lifetime. run_tool
 * gives nothing only when the pipe or the spawn fails; a tool that starts and then fails still
 * yields its output and status. A caller that passes a TempFile's path() as an argument must keep
 * the object alive until run_tool returns.
 */
#pragma once
// Runs a tool with a fixed argument vector (no shell) and collects its standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::testing_tools {

struct ProcessOutput {
  int exit_status = -1;
  std::string out;
};

// None when the tool could not be started.
inline std::optional<ProcessOutput> run_tool(const std::vector<std::string>& argv) {
  std::array<int, 2> pipe_fds{};
  // Close-on-exec keeps the pipe's own descriptors out of the child, which holds just the copy
  // made on its standard output.
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  ProcessOutput result;
  std::array<char, 4096> buffer{};
  // The read ends once no writer is left, so the parent's write end had to be closed first.
  // Waiting before reading could hang on a child that fills the pipe.
  for (;;) {
    const ssize_t got = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (got > 0) {
      result.out.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& name = "data") {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    // mkdtemp writes the real name into pattern. If it fails, both paths stay empty and the
    // destructor removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr) {
      dir_ = pattern;
      path_ = dir_ / name;
      std::ofstream(path_, std::ios::binary) << contents;
    }
  }
  ~TempFile() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

}  // namespace velmora::testing_tools
