#pragma once
// One running instance per user: a Unix stream socket that later starts hand their arguments and working folder
// to. The first start listens; a later one sends one message and its caller exits with status 0.
//
// Message: working folder, two NUL bytes, then the arguments (program path first) joined by single NUL bytes,
// all text as UTF-8 (invalid bytes become U+FFFD before sending). The sender shuts down its write side after the
// message; the reader reads to end of stream within a size cap.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/result.hpp"

namespace velmora::platform::posix {

// Defined outside the class so that it can be a default argument of a member.
struct SingleInstanceOptions {
  // Folder of the socket file; the socket is "<folder>/<identifier with . and - as _>_si.sock".
  std::filesystem::path socket_dir = "/tmp";
  // Folder of the start lock; none: $XDG_RUNTIME_DIR when set, else /tmp with the user id in the file name.
  std::optional<std::filesystem::path> lock_dir;
  std::size_t max_message = 64 * 1024;
  std::chrono::milliseconds io_timeout{2000};
  // Where the one line about a disabled instance goes; none: standard error.
  std::function<void(const std::string& line)> report;
};

class SingleInstance {
 public:
  enum class Outcome {
    primary,    // this process is the instance; call start_listening
    forwarded,  // the running instance has the message; the caller exits with status 0
    disabled,   // the socket path is unusable (another user's, or not a socket): run alone; one line was reported
  };

  using Options = SingleInstanceOptions;

  using MessageHandler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  using Acquired = std::pair<Outcome, std::unique_ptr<SingleInstance>>;

  // The instance is set only for Outcome::primary.
  static Result<Acquired> acquire(std::string identifier, std::vector<std::string> args, std::string cwd,
                                  Options options = {});

  // Starts the listener thread; on_message runs on it, once per well-formed message of a peer of our user.
  // Calling it a second time does nothing.
  void start_listening(MessageHandler on_message);

  // Stops the listener and removes the socket file when the path still names the socket bound here.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

  // The pure halves of the protocol, public for tests.
  static std::string socket_file_name(std::string_view identifier);
  // Invalid UTF-8 becomes U+FFFD. No value: a text holds a NUL byte, which the framing cannot carry.
  static std::optional<std::string> encode_message(const std::vector<std::string>& args, std::string_view cwd);
  struct Message {
    std::vector<std::string> args;
    std::string cwd;
  };
  // No value: no NUL pair, not UTF-8, or no arguments.
  static std::optional<Message> decode_message(std::string_view bytes);

 private:
  SingleInstance(std::filesystem::path path, int listen_fd, dev_t dev, ino_t ino, Options options);
  void listen_loop();
  void serve_one(int fd);

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Options options_;
  MessageHandler on_message_;
  std::thread listener_;
};

}  // namespace velmora::platform::posix
