/*
 * Decides whether this start becomes the listening instance, hands its message to a running one or
 * goes on alone, and then serves later starts. acquire encodes the message, takes the start lock
 * and inspects the socket path; it then forwards, or clears a dead socket, binds and listens. The
 * object it returns owns the listening descriptor. start_listening adds a wake pipe and a thread
 * that accepts clients one at a time, reads each through serve_one and passes the decoded message
 * to the handler. The destructor wakes and joins that thread before it closes the descriptors the
 * thread polls.
 */
#include "platform/posix/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/text.hpp"

namespace velmora::platform::posix {
namespace {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so the descriptor is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and end up with -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives up ownership; from here on the caller has to close the descriptor.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno, so it must run before another call can change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::optional<sockaddr_un> make_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its final NUL: with the 108 bytes of sun_path on Linux, 107 characters
  // are the longest that fit.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The user id of the process at the other end of a connected socket.
std::optional<uid_t> peer_uid(int fd) {
  // The kernel records these credentials; they are not part of what the peer sends.
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. For these
// socket options zero means no time limit.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Holds an exclusive flock for the duration of one start, so that two simultaneous starts see each other.
class StartLock {
 public:
  // Waits for as long as another start holds the lock. A failure gives an empty lock, and acquire
  // then goes on without one.
  static StartLock take(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return {};
    struct stat st {};
    // Another user's file could be held forever by them; starting unserialised is the lesser harm.
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode)) return {};
    // A signal can interrupt the wait, which is then simply resumed.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return {};
    }
    return StartLock(std::move(fd));
  }

 private:
  StartLock() = default;
  explicit StartLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it drops the lock
};

// Expects a name ending in ".sock", as socket_file_name builds it. "app_si.sock" gives
// "app_si.lock", or "app_si.1000.lock" in /tmp for user id 1000, where users share the folder. A
// runtime folder that is not an absolute path is ignored.
std::filesystem::path lock_path(const std::string& file_name, const SingleInstance::Options& options) {
  const std::string stem = file_name.substr(0, file_name.size() - std::string_view(".sock").size());
  if (options.lock_dir) return *options.lock_dir / (stem + ".lock");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / (stem + ".lock");
  }
  return std::filesystem::path("/tmp") / (stem + "." + std::to_string(::getuid()) + ".lock");
}

void report_line(const SingleInstance::Options& options, const std::string& line) {
  if (options.report) {
    options.report(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished reader
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// acquire acts on each value differently: refused lets it remove the socket file and bind,
// other_user disables the feature, and failed becomes an error.
enum class Probe { listening, refused, other_user, failed };

// Connects to the socket at `address` and, when a process of our user listens there, sends the message.
Probe forward(const sockaddr_un& address, std::string_view message, const SingleInstance::Options& options,
              std::string& error) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = errno_text("socket");
    return Probe::failed;
  }
  set_timeouts(fd.get(), options.io_timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // ENOENT means the file went away after the caller's lstat, which leaves the path just as free
    // as a dead socket does.
    if (errno == ECONNREFUSED || errno == ENOENT) return Probe::refused;
    if (errno == EACCES || errno == EPERM) return Probe::other_user;
    error = errno_text("connect");
    return Probe::failed;
  }
  // Nothing goes to a listener of another user.
  const auto uid = peer_uid(fd.get());
  if (!uid) {
    error = errno_text("SO_PEERCRED");
    return Probe::failed;
  }
  if (*uid != ::getuid()) return Probe::other_user;
  // Shutting down the write side marks the end of the message; without it the reader would wait
  // until its deadline and drop everything.
  if (!write_all(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    error = errno_text("send");
    return Probe::failed;
  }
  // Wait for the reader to close its end, so that the message was taken when we report it forwarded.
  char byte;
  while (::recv(fd.get(), &byte, 1, 0) < 0 && errno == EINTR) {
  }
  return Probe::listening;
}

}  // namespace

// "com.example-app" becomes "com_example_app_si.sock".
std::string SingleInstance::socket_file_name(std::string_view identifier) {
  std::string name(identifier);
  std::replace(name.begin(), name.end(), '.', '_');
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_si.sock";
}

// NUL is the separator, so it may not occur inside a text. With folder "/home" and arguments "app"
// and "x", the result is "/home", two NULs, "app", one NUL, "x". An empty args encodes, but
// decode_message rejects the result.
std::optional<std::string> SingleInstance::encode_message(const std::vector<std::string>& args, std::string_view cwd) {
  std::string message = support::decode_utf8_lossy(cwd);
  if (message.find('\0') != std::string::npos) return std::nullopt;
  message.append(2, '\0');
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) return std::nullopt;
    if (i > 0) message.push_back('\0');
    message += support::decode_utf8_lossy(args[i]);
  }
  return message;
}

std::optional<SingleInstance::Message> SingleInstance::decode_message(std::string_view bytes) {
  if (!support::is_valid_utf8(bytes)) return std::nullopt;
  // The folder holds no NUL, so the first pair is its end. Later pairs belong to the arguments,
  // where they stand for an empty one.
  const std::size_t pair = bytes.find(std::string_view("\0\0", 2));
  if (pair == std::string_view::npos) return std::nullopt;
  Message message;
  message.cwd = std::string(bytes.substr(0, pair));
  std::string_view rest = bytes.substr(pair + 2);
  // A launch always has its program path.
  if (rest.empty()) return std::nullopt;
  while (true) {
    const std::size_t nul = rest.find('\0');
    // On the last argument nul is npos and substr takes all that remains. A trailing NUL therefore
    // yields a final empty argument.
    message.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return message;
}

Result<SingleInstance::Acquired> SingleInstance::acquire(std::string identifier, std::vector<std::string> args,
                                                         std::string cwd, Options options) {
  const std::string file_name = socket_file_name(identifier);
  const std::filesystem::path path = options.socket_dir / file_name;
  const auto address = make_address(path);
  if (!address) return fail("socket path too long: " + path.native(), ErrorCode::invalid_input);
  const auto message = encode_message(args, cwd);
  if (!message) return fail("argument holds a NUL byte", ErrorCode::invalid_input);
  // Checked before the lock and the socket path are touched, so arguments that are too long fail
  // even when no other instance runs.
  if (message->size() > options.max_message) return fail("arguments too long to hand over", ErrorCode::invalid_input);

  // Held until acquire returns, so it covers the probe, the unlink, bind and listen. Another start
  // that holds the lock would otherwise meet a socket that is bound but not yet listening, take it
  // for dead and remove it.
  const StartLock lock = StartLock::take(lock_path(file_name, options));
  // A disabled instance is a successful result with a null pointer, not an error, so the caller
  // can carry on.
  const auto disabled = [&](const std::string& why) -> Result<Acquired> {
    report_line(options, "tek örnek devre dışı: " + path.native() + " " + why);
    return Acquired{Outcome::disabled, nullptr};
  };
  const std::string other_user = "başka bir kullanıcıya ait";

  // Two rounds: a bind that loses a race with a start that took no lock goes back to forwarding once.
  for (int round = 0; round < 2; ++round) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link is judged as a link and not as its
    // target.
    if (::lstat(path.c_str(), &st) == 0) {
      if (st.st_uid != ::getuid()) return disabled(other_user);
      if (!S_ISSOCK(st.st_mode)) return disabled("bir soket değil");
      std::string error;
      switch (forward(*address, *message, options, error)) {
        case Probe::listening:
          return Acquired{Outcome::forwarded, nullptr};
        case Probe::other_user:
          return disabled(other_user);
        case Probe::failed:
          return fail("single instance: " + error);
        case Probe::refused:
          // Ours and nobody listens: a leftover of an instance that did not clean up.
          if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text("unlink"));
          // The path is free now; go on to bind.
          break;
      }
    } else if (errno != ENOENT) {
      return fail(errno_text("lstat"));
    }

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errno_text("socket"));
    // The socket file takes its mode from the umask (0777 masked): 0600, only our user may connect.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    // Kept at once, because errno_text below needs the error of bind and not that of a later call.
    const int bind_errno = errno;
    ::umask(previous);
    if (bound != 0) {
      // Someone else bound the path after the check above. The next round may find them listening
      // and forward; a second clash is returned as an error.
      if (bind_errno == EADDRINUSE && round == 0) continue;
      errno = bind_errno;
      return fail(errno_text("bind"));
    }
    if (::listen(fd.get(), 16) != 0) return fail(errno_text("listen"));
    // The device and inode numbers let the destructor tell this socket file from a later one at
    // the same path.
    struct stat bound_st {};
    if (::lstat(path.c_str(), &bound_st) != 0) return fail(errno_text("lstat"));
    // release passes the listening descriptor on to the instance, so fd does not close it here.
    return Acquired{Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(
                                          path, fd.release(), bound_st.st_dev, bound_st.st_ino, std::move(options)))};
  }
  return fail("single instance: the socket path keeps changing");
}

SingleInstance::SingleInstance(std::filesystem::path path, int listen_fd, dev_t dev, ino_t ino, Options options)
    : path_(std::move(path)), listen_fd_(listen_fd), dev_(dev), ino_(ino), options_(std::move(options)) {}

void SingleInstance::start_listening(MessageHandler on_message) {
  if (listener_.joinable()) return;
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    // The destructor closes only descriptors that are not negative.
    wake_fds_[0] = wake_fds_[1] = -1;
    return;
  }
  // Stored before the thread starts, since the listener reads it without a lock.
  on_message_ = std::move(on_message);
  listener_ = std::thread([this] { listen_loop(); });
}

// Must not run inside the message handler, because the listener thread would then have to join
// itself.
SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    const char byte = 0;
    while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The listener polls the pipe and the listening socket, so both stay open until it has ended.
    listener_.join();
  }
  for (int& fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Only the socket bound here: another instance may have replaced the path since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  // Closed after the path is removed, so a new start finds no file rather than a dead socket.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at first, so pending connections do not delay the shutdown.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      // An error state without input would make poll return at once again and again, so the loop
      // ends.
      if (fds[0].revents != 0) return;
      continue;
    }
    Fd client(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // The client is closed after this returns, handler included; that close is what the sender
    // waits for in forward.
    serve_one(client.get());
  }
}

void SingleInstance::serve_one(int fd) {
  // Connections of other users are dropped unread.
  const auto uid = peer_uid(fd);
  if (!uid || *uid != ::getuid()) return;
  set_timeouts(fd, options_.io_timeout);
  // The socket timeouts apply to each call, this deadline to the whole message: with 2000 ms, a
  // sender that trickles a byte every 500 ms is still cut off after two seconds.
  const auto deadline = std::chrono::steady_clock::now() + options_.io_timeout;
  std::string bytes;
  char buffer[4096];
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than one millisecond left counts as expired. This also keeps a
    // negative value, which means no limit, away from poll.
    if (left.count() <= 0) return;
    pollfd pfd[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    const int ready = ::poll(pfd, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A wake-up abandons a half-read message, so the destructor need not wait for a slow sender.
    if (ready <= 0 || pfd[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // End of stream is the only sign that the message is complete.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so the buffer exceeds the cap by at most one read of 4096 bytes. A
    // message of exactly max_message passes, as it does in acquire.
    if (bytes.size() > options_.max_message) return;
  }
  auto message = decode_message(bytes);
  if (!message || !on_message_) return;
  try {
    on_message_(std::move(message->args), std::move(message->cwd));
  } catch (...) {
    // The listener outlives a failing handler; one launch's hand-over is lost, not the next ones.
  }
}

}  // namespace velmora::platform::posix
