// The single-instance socket with real sockets, real processes and, when run as root, a second user.
#include "platform/posix/single_instance.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::platform::posix {
namespace {

using namespace std::chrono_literals;
using Message = SingleInstance::Message;

// Turned into the file name com_velmoracampus_desktop_si.sock by socket_file_name, which is how
// the tests find the socket.
constexpr const char* kIdentifier = "com.velmoracampus.desktop";
// A failure limit only: every wait below ends on its event long before.
constexpr auto kFailureLimit = 20s;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a writable string; the
    // returned pointer refers to that same buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-si-XXXXXX").native();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Forked
    // children leave through _exit, which runs no destructors, so the directory stays in place for
    // the parent.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Collects the messages the listener hands over.
class Inbox {
 public:
  // The returned function takes the lock because the listener delivers messages while the test
  // thread may be in next() or pending().
  SingleInstance::MessageHandler handler() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      messages_.push_back(Message{std::move(args), std::move(cwd)});
      changed_.notify_all();
    };
  }
  // Hands out messages in order of arrival, one per call. A message that came in before the call
  // is returned at once; nullopt means none came within the failure limit.
  std::optional<Message> next() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kFailureLimit, [&] { return !messages_.empty(); })) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
  }
  // Counts messages not yet taken by next(). Zero is just a snapshot, so the tests ask for it
  // after a later, known message has arrived.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> messages_;
};

// Holds the lines the code under test reports, so a test can compare wording and number.
struct Reported {
  std::vector<std::string> lines;
};

// Puts socket and lock into the same test directory, so starts given the same directory compete
// with each other. The report callback stores a plain pointer, so the Reported object has to
// outlive the options and their copies.
SingleInstance::Options options_in(const std::filesystem::path& dir, Reported* reported = nullptr) {
  SingleInstance::Options options;
  options.socket_dir = dir;
  options.lock_dir = dir;
  if (reported != nullptr) options.report = [reported](const std::string& line) { reported->lines.push_back(line); };
  return options;
}

std::filesystem::path socket_in(const std::filesystem::path& dir) {
  return dir / SingleInstance::socket_file_name(kIdentifier);
}

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and at most size - 1 bytes are copied, so the path stays
  // terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// Sends raw bytes as a peer would, then waits for the listener to close the connection.
void send_raw(const std::filesystem::path& path, std::string_view bytes, bool shut_down = true) {
  // The ASSERT macros return from this helper alone, so a caller goes on after a failure here.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_un address = address_of(path);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the listener into an error return; otherwise
    // SIGPIPE would end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may stop reading an oversized message
    // send may accept fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closing the write side marks the end of the message while the read side stays open to notice
  // the listener's close.
  if (shut_down) ::shutdown(fd, SHUT_WR);
  char byte;
  // Ends when recv returns 0 for an orderly close or -1 for a reset, which can happen if the
  // listener closes with unread data.
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
}

// A socket file that nobody listens on, as a crashed instance leaves it.
void make_stale_socket(const std::filesystem::path& path) {
  // bind creates the file and close does not remove it. Without a call to listen, a later connect
  // to the path is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_un address = address_of(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Identifies the file itself, so a test can tell an untouched socket from a new one at the same
// path. lstat does not follow a link, and 0 stands for a path that cannot be examined.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// --- framing ----------------------------------------------------------------------------------------

struct FramingCase {
  const char* name;
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> expected_args;  // after the lossy conversion
  std::string expected_cwd;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, RoundTripsThroughTheWireForm) {
  const FramingCase& c = GetParam();
  // Replacement of invalid text has to happen while encoding, since decode_message rejects bytes
  // that are not valid UTF-8, as DropsMalformedMessages checks.
  const auto bytes = SingleInstance::encode_message(c.args, c.cwd);
  ASSERT_TRUE(bytes.has_value());
  const auto decoded = SingleInstance::decode_message(*bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->args, c.expected_args);
  EXPECT_EQ(decoded->cwd, c.expected_cwd);
}

// The empty-argument case encodes as two NULs, "/bin/v", NUL, NUL, "x": a second NUL pair appears
// inside the arguments, so the split has to be at the first. In the replacement cases, the cut-off
// sequence E0 A0 gives one U+FFFD, while ED A0 80 gives three, because A0 cannot follow ED and
// each byte then stands alone. The literal around \xFF is split so that the following b is not
// read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Messages, Framing,
    testing::Values(
        FramingCase{"program_only", {"/usr/bin/velmora-deveri"}, "/home/a", {"/usr/bin/velmora-deveri"}, "/home/a"},
        FramingCase{"link_argument",
                    {"/bin/v", "velmoracampus-desktop://open/a"},
                    "/",
                    {"/bin/v", "velmoracampus-desktop://open/a"},
                    "/"},
        FramingCase{"empty_cwd_and_empty_argument", {"/bin/v", "", "x"}, "", {"/bin/v", "", "x"}, ""},
        FramingCase{"turkish_text", {"/bin/v", "çğıöşü İ"}, "/ev/Masaüstü", {"/bin/v", "çğıöşü İ"}, "/ev/Masaüstü"},
        FramingCase{"invalid_utf8_replaced",
                    {"/bin/v",
                     "a\xFF"
                     "b",
                     "\xE0\xA0"},
                    "/tmp/\xC3",
                    {"/bin/v",
                     "a\xEF\xBF\xBD"
                     "b",
                     "\xEF\xBF\xBD"},
                    "/tmp/\xEF\xBF\xBD"},
        FramingCase{"surrogate_bytes_replaced_per_subpart",
                    {"\xED\xA0\x80"},
                    "x",
                    {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    "x"}),
    [](const testing::TestParamInfo<FramingCase>& param_info) { return std::string(param_info.param.name); });

TEST(FramingWire, LayoutIsCwdNulPairThenNulJoinedArguments) {
  // Counted out, the expected form is 2 bytes of cwd, 2 NULs, 6 bytes for "/bin/v", then NUL, a,
  // NUL, b: 14 in all. The length is passed explicitly because the literal contains NULs.
  const auto bytes = SingleInstance::encode_message({"/bin/v", "a", "b"}, "/w");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string("/w\0\0/bin/v\0a\0b", 14));
}

// NUL separates the fields, so "a\0b" sent as one argument would arrive as two. Encoding fails
// instead, for arguments and cwd alike.
TEST(FramingWire, RefusesTextHoldingNul) {
  EXPECT_FALSE(SingleInstance::encode_message({std::string("a\0b", 3)}, "/").has_value());
  EXPECT_FALSE(SingleInstance::encode_message({"a"}, std::string("/\0", 2)).has_value());
}

// Covers a message without bytes, one with a single NUL where the pair belongs, one that ends
// right after the pair, and one whose argument is not valid UTF-8.
TEST(FramingWire, DropsMalformedMessages) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no_nul_pair", std::string("/w\0/bin/v", 9)},
      {"no_arguments", std::string("/w\0\0", 4)},
      {"invalid_utf8", std::string("/w\0\0/bin/\xFF", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SingleInstance::decode_message(c.bytes).has_value());
  }
}

TEST(FramingWire, SocketNameReplacesDotsAndDashes) {
  EXPECT_EQ(SingleInstance::socket_file_name("com.velmoracampus.desktop"), "com_velmoracampus_desktop_si.sock");
  EXPECT_EQ(SingleInstance::socket_file_name("a-b.c"), "a_b_c_si.sock");
}

// --- one user, real sockets -------------------------------------------------------------------------

TEST(SingleInstanceSocket, SecondStartForwardsArgumentsAndCwd) {
  TempDir dir;
  auto first = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir.path()));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->first, SingleInstance::Outcome::primary);
  Inbox inbox;
  first->second->start_listening(inbox.handler());

  struct stat st {};
  ASSERT_EQ(::lstat(socket_in(dir.path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Read and write for the owner alone: connecting to a Unix socket needs write permission on its
  // file, so other ordinary users are kept out by the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = SingleInstance::acquire(kIdentifier, {"/bin/v", "velmoracampus-desktop://open/a", "x\xFFy"},
                                        "/home/\xC3", options_in(dir.path()));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->first, SingleInstance::Outcome::forwarded);
  // A forwarded start owns no instance object; its arguments have been handed over and there is
  // nothing to listen on.
  EXPECT_EQ(second->second, nullptr);

  const auto message = inbox.next();
  ASSERT_TRUE(message.has_value());
  // The byte FF in the second argument arrives as EF BF BD, the UTF-8 form of U+FFFD; the C3 that
  // ends the cwd is replaced in the same way.
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/v", "velmoracampus-desktop://open/a", "x\xEF\xBF\xBDy"}));
  EXPECT_EQ(message->cwd, "/home/\xEF\xBF\xBD");
}

// Forks eight processes that race for the same directory. Each reports its role through its exit
// status, and the parent counts one primary and seven forwarded starts.
TEST(SingleInstanceSocket, SimultaneousStartsMakeExactlyOnePrimary) {
  TempDir dir;
  constexpr int kStarts = 8;
  // Kept apart from the statuses 1, 2 and 3, which the children use for failures.
  constexpr int kPrimary = 10, kForwarded = 11;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // read returns 0 once no process holds the write end any more. That is why each child closes
      // its inherited copy first and the parent closes its own after the last fork.
      while (::read(gate[0], &byte, 1) > 0) {
      }  // all children start together when the gate closes
      auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v", std::to_string(i)}, "/", options_in(dir.path()));
      if (!acquired) ::_exit(1);
      if (acquired->first == SingleInstance::Outcome::forwarded) ::_exit(kForwarded);
      if (acquired->first != SingleInstance::Outcome::primary) ::_exit(2);
      // The primary stays until every other start has handed over.
      Inbox inbox;
      acquired->second->start_listening(inbox.handler());
      // Expects seven messages, one from each other start. If next() times out, status 3 shows
      // that a handover was lost.
      for (int got = 0; got < kStarts - 1; ++got) {
        if (!inbox.next()) ::_exit(3);
      }
      // Destroyed by hand, because _exit skips destructors and the instance would not be shut
      // down.
      acquired->second.reset();
      ::_exit(kPrimary);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int primaries = 0, forwarded = 0;
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting for each child by its pid also means none is still using the directory when TempDir
    // removes it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, before its status is taken for an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kPrimary) ++primaries;
    if (WEXITSTATUS(status) == kForwarded) ++forwarded;
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(forwarded, kStarts - 1);
}

TEST(SingleInstanceSocket, StaleSocketOfOursIsReplaced) {
  TempDir dir;
  // Puts a socket file without a listener in place before the first start, which then has to
  // become primary in spite of it.
  make_stale_socket(socket_in(dir.path()));
  auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir.path()));
  ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
  ASSERT_EQ(acquired->first, SingleInstance::Outcome::primary);
  Inbox inbox;
  acquired->second->start_listening(inbox.handler());
  // A second start reaching the inbox shows that the path now leads to the new listener and not to
  // the leftover file.
  auto second = SingleInstance::acquire(kIdentifier, {"/bin/v", "again"}, "/", options_in(dir.path()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, SingleInstance::Outcome::forwarded);
  ASSERT_TRUE(inbox.next().has_value());
}

TEST(SingleInstanceSocket, NonSocketFileIsLeftAloneAndDisables) {
  const struct {
    const char* name;
    bool directory;
  } cases[] = {{"regular_file", false}, {"directory", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = socket_in(dir.path());
    if (c.directory) {
      std::filesystem::create_directory(path);
    } else {
      // The temporary stream is closed at the end of the statement, so the text is on disk before
      // acquire runs.
      std::ofstream(path) << "keep me";
    }
    Reported reported;
    auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir.path(), &reported));
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    // An occupied path is not an error: acquire succeeds with the outcome disabled and no
    // instance, and the reason goes to the report callback.
    EXPECT_EQ(acquired->first, SingleInstance::Outcome::disabled);
    EXPECT_EQ(acquired->second, nullptr);
    // Comparing the whole vector checks that exactly one line is reported, as well as its wording.
    EXPECT_EQ(reported.lines, std::vector<std::string>{"tek örnek devre dışı: " + path.native() + " bir soket değil"});
    if (c.directory) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      std::stringstream content;
      content << std::ifstream(path).rdbuf();
      EXPECT_EQ(content.str(), "keep me");
    }
  }
}

TEST(SingleInstanceSocket, BadMessagesAreDroppedAndTheListenerGoesOn) {
  TempDir dir;
  SingleInstance::Options options = options_in(dir.path());
  // Low enough that the oversized case, 10 + 4096 = 4106 bytes, exceeds it, while the good message
  // at the end fits.
  options.max_message = 1024;
  auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options);
  ASSERT_TRUE(acquired.has_value());
  ASSERT_EQ(acquired->first, SingleInstance::Outcome::primary);
  Inbox inbox;
  acquired->second->start_listening(inbox.handler());
  const auto path = socket_in(dir.path());

  // The oversized entry is well formed apart from its length, so the cap is what must reject it.
  // The others fit under the cap and fail on their content.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized", std::string("/\0\0/bin/v\0", 10) + std::string(4096, 'a')},
      {"no_nul_pair", "/bin/v"},
      {"invalid_utf8", std::string("/\0\0\xFF\xFE", 5)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send_raw(path, c.bytes);
  }
  // Connections are served in order: once the good one arrives, every bad one before it has been handled.
  auto good = SingleInstance::acquire(kIdentifier, {"/bin/v", "good"}, "/", options);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->first, SingleInstance::Outcome::forwarded);
  const auto message = inbox.next();
  ASSERT_TRUE(message.has_value());
  // The inbox returns the oldest message first, so a bad one that had been delivered would show up
  // here in place of "good".
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/v", "good"}));
  EXPECT_EQ(inbox.pending(), 0u);
}

TEST(SingleInstanceSocket, SenderRefusesArgumentsOverTheCap) {
  TempDir dir;
  SingleInstance::Options options = options_in(dir.path());
  // Encoded, the message takes 1 + 2 + 6 + 1 + 100 = 110 bytes, well over 64.
  options.max_message = 64;
  auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v", std::string(100, 'a')}, "/", options);
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error().code, ErrorCode::invalid_input);
  // No other instance exists here, yet the start is refused and no socket file is there
  // afterwards; an oversized command line does not even make a primary.
  EXPECT_FALSE(std::filesystem::exists(socket_in(dir.path())));
}

TEST(SingleInstanceSocket, ExitRemovesOnlyTheSocketBoundHere) {
  const struct {
    const char* name;
    bool replace;
  } cases[] = {{"own_socket_removed", false}, {"replaced_path_kept", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = socket_in(dir.path());
    auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir.path()));
    ASSERT_TRUE(acquired.has_value());
    ASSERT_EQ(acquired->first, SingleInstance::Outcome::primary);
    Inbox inbox;
    acquired->second->start_listening(inbox.handler());
    // Holds the inode of the socket put in place of ours, so the check after shutdown can tell
    // whether that very file survived.
    ino_t replacement = 0;
    if (c.replace) {
      // Another instance took the path over (its owner removed ours by hand).
      std::filesystem::remove(path);
      make_stale_socket(path);
      replacement = inode_of(path);
    }
    // Destroying the primary triggers the cleanup under test. In the replaced case the path is the
    // same but the file is not, so the name alone must not decide the removal.
    acquired->second.reset();
    if (c.replace) {
      EXPECT_EQ(inode_of(path), replacement);
    } else {
      // symlink_status looks at the path itself, so even a dangling link left there would count as
      // existing.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    }
  }
}

// --- a second user ----------------------------------------------------------------------------------

// Runs `body` in a child that has become the user "nobody"; the child's exit status is returned.
// `ready` is written by the child when it has set up, `release` is closed by the parent to let it finish.
class OtherUser {
 public:
  // Gives nullopt when the account does not exist, which the fixture turns into a skip. The uid is
  // copied out because getpwnam returns storage that later calls may overwrite.
  static std::optional<uid_t> nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return pw->pw_uid;
  }
};

// Owns both ends of a pipe, with -1 marking an end already closed. After a fork, parent and child
// each hold their own copy and close the end they do not use.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe(fds) != 0) std::abort();
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    // Without this reset the destructor would close the same number again, which by then might
    // belong to another descriptor.
    fds[i] = -1;
  }
};

// The group has to change first, since after setuid the process no longer has the right to change
// it. If either step fails the child ends with 90, so it does not carry on as root.
void become(uid_t uid) {
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
}

// Blocks until the last write end of the pipe is closed; bytes that arrive before that are
// discarded.
void wait_for_close(int fd) {
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
}

class SecondUser : public testing::Test {
 protected:
  // A skip raised here also keeps the test body from running, so the tests below can rely on being
  // root and on a valid nobody_.
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "a second user needs root to setuid a child; run as root to cover it";
    const auto uid = OtherUser::nobody();
    if (!uid) GTEST_SKIP() << "no user 'nobody' on this machine";
    nobody_ = *uid;
    // mkdtemp creates the directory with mode 0700; the other user has to be able to enter it and
    // create files there.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  }
  TempDir dir_;
  uid_t nobody_ = 0;
};

// A listener of another user gets nothing from us, whether the socket file is theirs or was made to look ours.
TEST_F(SecondUser, NothingIsSentToAnotherUsersListener) {
  const struct {
    const char* name;
    bool chown_to_us;
  } cases[] = {{"socket_file_of_other_user", false}, {"listener_of_other_user_behind_our_file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = socket_in(dir_.path());
    // The child of the previous round leaves through _exit without destroying its instance, so its
    // socket file may still be in the shared directory.
    std::filesystem::remove(path);
    Pipe ready, release;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Dropping the unused ends matters for end-of-file: had the child kept its copy of the
      // release write end, wait_for_close would not return when the parent closes its own.
      ready.close_end(0);
      release.close_end(1);
      become(nobody_);
      SingleInstance::Options options;
      options.socket_dir = dir_.path();
      // The other user gets a separate lock directory, so the outcome in the parent comes from the
      // socket and not from a contested lock.
      options.lock_dir = dir_.path() / "nobody-lock";
      ::mkdir(options.lock_dir->c_str(), 0700);
      auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options);
      if (!acquired || acquired->first != SingleInstance::Outcome::primary) ::_exit(2);
      Inbox inbox;
      acquired->second->start_listening(inbox.handler());
      ::chmod(path.c_str(), 0666);  // so that the only barrier left is ours
      // Sent after the listener has started and the mode is changed, so the parent does not touch
      // the socket too early.
      if (::write(ready.fds[1], "r", 1) != 1) ::_exit(3);
      wait_for_close(release.fds[0]);
      ::_exit(inbox.pending() == 0 ? 0 : 4);
    }
    ready.close_end(1);
    release.close_end(0);
    char byte = 0;
    // If the child ends during setup, the pipe closes and read returns 0, which fails here instead
    // of hanging.
    ASSERT_EQ(::read(ready.fds[0], &byte, 1), 1);
    if (c.chown_to_us) {
      // Now the file belongs to root while the process behind it still runs as nobody. Checking
      // the owner of the file is not enough in this case; the peer of the connection counts too.
      ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
    }

    Reported reported;
    auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v", "secret"}, "/", options_in(dir_.path(), &reported));
    ASSERT_TRUE(acquired.has_value()) << acquired.error().message;
    // Disabled, not forwarded: the start neither hands over its arguments nor takes the path for
    // itself.
    EXPECT_EQ(acquired->first, SingleInstance::Outcome::disabled);
    EXPECT_EQ(reported.lines,
              std::vector<std::string>{"tek örnek devre dışı: " + path.native() + " başka bir kullanıcıya ait"});
    // Had anything been sent, it would have been served before this connection.
    send_raw(path, std::string("/\0\0/bin/v", 9));
    // Lets the child go on to check its inbox. It comes after send_raw, which returns once the
    // listener has closed that connection.
    release.close_end(1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's listener received a message";
  }
}

TEST_F(SecondUser, StaleSocketOfAnotherUserIsLeftAlone) {
  const auto path = socket_in(dir_.path());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    become(nobody_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path);
    ::_exit(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const ino_t before = inode_of(path);

  Reported reported;
  auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir_.path(), &reported));
  ASSERT_TRUE(acquired.has_value());
  EXPECT_EQ(acquired->first, SingleInstance::Outcome::disabled);
  EXPECT_EQ(reported.lines.size(), 1u);
  // An unchanged inode shows that the file was neither removed nor replaced, although root would
  // have been able to do both.
  EXPECT_EQ(inode_of(path), before);
}

TEST_F(SecondUser, ListenerDropsConnectionsOfAnotherUser) {
  auto acquired = SingleInstance::acquire(kIdentifier, {"/bin/v"}, "/", options_in(dir_.path()));
  ASSERT_TRUE(acquired.has_value());
  ASSERT_EQ(acquired->first, SingleInstance::Outcome::primary);
  Inbox inbox;
  acquired->second->start_listening(inbox.handler());
  const auto path = socket_in(dir_.path());
  // The socket is created with mode 0600, which would already stop the connect. Opening it up
  // leaves the listener's own check of the peer as the thing being tested.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);  // let the other user reach the listener at all

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    become(nobody_);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path);
    // A failed connect ends with 1 and fails the test, because then the listener would not have
    // been reached at all.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
    // A well-formed message of 1 + 2 + 6 + 1 + 8 = 18 bytes, so its content gives the listener no
    // reason to drop it.
    const std::string bytes("/\0\0/bin/v\0intruder", 18);
    // A failing send counts as success, since the listener may close the connection before the
    // bytes go out.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    ::shutdown(fd, SHUT_WR);
    char byte;
    // Waits for the listener to close, so this connection has been dealt with before the parent
    // sends its own message.
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto ours = SingleInstance::acquire(kIdentifier, {"/bin/v", "ours"}, "/", options_in(dir_.path()));
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->first, SingleInstance::Outcome::forwarded);
  const auto message = inbox.next();
  ASSERT_TRUE(message.has_value());
  // Messages come out in order of arrival, so "ours" as the first one, with nothing pending after
  // it, shows that "intruder" was not delivered.
  EXPECT_EQ(message->args, (std::vector<std::string>{"/bin/v", "ours"}));
  EXPECT_EQ(inbox.pending(), 0u);
}

}  // namespace
}  // namespace velmora::platform::posix
