// Page commands through the fake bridge: argument reading, answers and effects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/attest.hpp"
#include "app/commands.hpp"
#include "app/zoom.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;
using nlohmann::json;

// Each test starts with a fresh shell that has one window, "main", and the real dispatcher hooked
// in. Tests with table rows that need a clean state replace shell_ through make_shell.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { shell_ = make_shell({}); }

  static std::shared_ptr<FakeShell> make_shell(fakes::FakeOptions options) {
    auto shell = FakeShell::create(std::move(options));
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = *support::Url::parse("https://velmoracampus.com/");
    EXPECT_TRUE(shell->create_window(std::move(spec)).has_value());
    shell->set_command_hook(command_dispatcher);
    // Cleared last, so that the exact comparisons of ops() see what a command did and nothing left
    // from the set-up.
    shell->log().clear();
    return shell;
  }

  // The arguments are given as JSON text because the number's spelling matters: 1 parses as an
  // integer and 1.0 as a float. The text must be valid JSON, since json::parse throws otherwise.
  platform::Result<json> call(const std::string& command, const std::string& args_text,
                              const std::string& window = "main") {
    return shell_->invoke(command, json::parse(args_text), platform::CallerOrigin{false, "https://velmoracampus.com/"},
                          window);
  }

  std::vector<platform::NotificationRequest> posted() const { return shell_->fake_notifications().requests(); }

  std::shared_ptr<FakeShell> shell_;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Rows sit just past each limit: 4294967296 is one above the largest 32-bit id,
// 9223372036854775808 one above the largest signed 64-bit count, and 2147483648 one above the
// largest signed 32-bit dir. An id of 1.0 is refused although its value is whole. When several
// arguments are bad, the error names the first in the order title, body, id, whatever else is
// wrong.
TEST_F(CommandsTest, ArgumentErrorsNameTheCommandAndTheKeyAndHaveNoEffect) {
  const struct {
    const char* name;
    const char* command;
    const char* args;
    const char* key;
  } cases[] = {
      {"title missing", "desktop_notify", R"({"body":"b"})", "title"},
      {"title null", "desktop_notify", R"({"title":null})", "title"},
      {"title a number", "desktop_notify", R"({"title":5})", "title"},
      {"title first of several bad ones", "desktop_notify", R"({"title":5,"body":5,"id":-1})", "title"},
      {"body a number", "desktop_notify", R"({"title":"t","body":5})", "body"},
      {"body before id", "desktop_notify", R"({"title":"t","body":[],"id":-1})", "body"},
      {"id negative", "desktop_notify", R"({"title":"t","id":-1})", "id"},
      {"id above 32 bits", "desktop_notify", R"({"title":"t","id":4294967296})", "id"},
      {"id with a fraction", "desktop_notify", R"({"title":"t","id":1.5})", "id"},
      {"id written as a float", "desktop_notify", R"({"title":"t","id":1.0})", "id"},
      {"id as text", "desktop_notify", R"({"title":"t","id":"3"})", "id"},
      {"count as text", "set_badge", R"({"count":"3"})", "count"},
      {"count with a fraction", "set_badge", R"({"count":2.5})", "count"},
      {"count above 64 bits", "set_badge", R"({"count":9223372036854775808})", "count"},
      {"count a boolean", "set_badge", R"({"count":true})", "count"},
      {"on missing", "set_protected", R"({})", "on"},
      {"on null", "set_protected", R"({"on":null})", "on"},
      {"on a number", "set_protected", R"({"on":1})", "on"},
      {"dir missing", "zoom_step", R"({})", "dir"},
      {"dir null", "zoom_step", R"({"dir":null})", "dir"},
      {"dir above 32 bits", "zoom_step", R"({"dir":2147483648})", "dir"},
      {"dir below 32 bits", "zoom_step", R"({"dir":-2147483649})", "dir"},
      {"dir with a fraction", "zoom_step", R"({"dir":0.5})", "dir"},
      {"nonce missing", "korvat_attest", R"({})", "nonce"},
      {"nonce null", "korvat_attest", R"({"nonce":null})", "nonce"},
      {"nonce a number", "korvat_attest", R"({"nonce":123})", "nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one shell, so the log is emptied to keep one row's operations from being
    // blamed on the next.
    shell_->log().clear();
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    const std::string prefix = std::string("invalid args `") + c.key + "` for command `" + c.command + "`: ";
    EXPECT_TRUE(answer.error().message.starts_with(prefix)) << answer.error().message;
    // The message must go on after the prefix, so that a reason is given and not just the key.
    EXPECT_GT(answer.error().message.size(), prefix.size());
    EXPECT_EQ(shell_->log().ops(), std::vector<std::string>{});
  }
  // Checked once for all rows: the shell was never replaced, so a notification from any of them
  // would still be listed.
  EXPECT_TRUE(posted().empty());
}

// Titles are cut at 120 characters and bodies at 300, counted in characters: 130 four-byte emoji
// come back as 120, which is 480 bytes. The identifier starts with "qzpage-" and the id when one
// is given, and with "qz-" when it is null or missing. An id of 0 counts as given, so a plain
// truth test on the number would break that row.
TEST_F(CommandsTest, DesktopNotifyCutsInCharactersAndPicksTheIdentifier) {
  const struct {
    const char* name;
    json args;
    std::string title, body;
    std::string identifier_start;  // the whole identifier up to the nanoseconds
  } cases[] = {
      {"121 characters", {{"title", repeat("a", 121)}}, repeat("a", 120), "", "qz-"},
      {"120 two-byte characters stay whole", {{"title", repeat("ğ", 120)}}, repeat("ğ", 120), "", "qz-"},
      {"four-byte characters cut whole", {{"title", repeat("😀", 130)}}, repeat("😀", 120), "", "qz-"},
      {"body missing", {{"title", "t"}}, "t", "", "qz-"},
      {"body null", {{"title", "t"}, {"body", nullptr}}, "t", "", "qz-"},
      {"body empty", {{"title", "t"}, {"body", ""}}, "t", "", "qz-"},
      {"body of 301", {{"title", "t"}, {"body", repeat("ş", 301)}}, "t", repeat("ş", 300), "qz-"},
      {"empty title", {{"title", ""}, {"body", "b"}}, "", "b", "qz-"},
      {"id 0", {{"title", "t"}, {"id", 0}}, "t", "", "qzpage-0-"},
      {"id 12", {{"title", "t"}, {"id", 12}}, "t", "", "qzpage-12-"},
      {"largest id", {{"title", "t"}, {"id", 4294967295u}}, "t", "", "qzpage-4294967295-"},
      {"id null", {{"title", "t"}, {"id", nullptr}}, "t", "", "qz-"},
      {"unknown members ignored", {{"title", "t"}, {"icon", 5}, {"tag", "x"}}, "t", "", "qz-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new shell for each row starts with no requests, which the check for exactly one depends
    // on.
    shell_ = make_shell({});
    const auto answer = call("desktop_notify", c.args.dump());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_TRUE(answer->is_null());
    const auto requests = posted();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, c.title);
    EXPECT_EQ(requests[0].body, c.body);
    // Stops the test on a mismatch, because the digits are taken by the length of this start and
    // would otherwise be cut at the wrong place.
    ASSERT_TRUE(requests[0].identifier.starts_with(c.identifier_start)) << requests[0].identifier;
    const std::string nanos = requests[0].identifier.substr(c.identifier_start.size());
    // Needed beside the digit check below, which an empty text would pass as well.
    EXPECT_FALSE(nanos.empty());
    EXPECT_EQ(nanos.find_first_not_of("0123456789"), std::string::npos) << requests[0].identifier;
  }
}

// Null and missing both clear the badge, as do zero and negative counts, while a count of the
// wrong type is an argument error in the table further up. The start of the expected operation
// names the window that was acted on.
TEST_F(CommandsTest, SetBadgeSetsPositiveCountsAndClearsTheRest) {
  const struct {
    const char* name;
    const char* args;
    const char* op;
  } cases[] = {
      {"3", R"({"count":3})", "main: badge 3"},
      {"largest", R"({"count":9223372036854775807})", "main: badge 9223372036854775807"},
      {"0", R"({"count":0})", "main: badge none"},
      {"-5", R"({"count":-5})", "main: badge none"},
      {"null", R"({"count":null})", "main: badge none"},
      {"missing", R"({})", "main: badge none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->log().clear();
    const auto answer = call("set_badge", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(shell_->log().ops(), std::vector<std::string>{c.op});
  }
}

TEST_F(CommandsTest, WindowCommandsActOnTheCallingWindowAndDropItsFailures) {
  ASSERT_TRUE(call("set_protected", R"({"on":true})").has_value());
  EXPECT_TRUE(shell_->window("main")->content_protected);
  ASSERT_TRUE(call("set_protected", R"({"on":false})").has_value());
  EXPECT_FALSE(shell_->window("main")->content_protected);

  // From here the window's operations fail. The commands must still answer null, so a page can't
  // tell a refused badge or protection change from one that worked.
  shell_->window("main")->fail_operations = true;
  for (const char* command : {"set_badge", "set_protected"}) {
    SCOPED_TRACE(command);
    // One object serves both commands, since each reads its own key and ignores the other.
    const auto answer = call(command, R"({"count":2,"on":true})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->is_null());
  }
}

// The window is looked up before the arguments are read: the second set of arguments is bad for
// both commands, yet the error is still the one about the window. Reading the arguments first
// would turn it into an "invalid args" message.
TEST_F(CommandsTest, WindowCommandsFromAWebViewWithoutAWindowFailBeforeReadingArguments) {
  for (const char* command : {"set_badge", "set_protected"}) {
    SCOPED_TRACE(command);
    for (const char* args : {R"({"count":1,"on":true})", R"({"count":"bad","on":"bad"})"}) {
      SCOPED_TRACE(args);
      shell_->log().clear();
      const auto answer = call(command, args, "no-such-window");
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message,
                std::string("command `") + command + "` must be called from a window's web view");
      EXPECT_TRUE(shell_->log().ops().empty());
    }
  }
}

// A dir of 1 or -1 moves the factor by 0.1 from where it stands, and the other whole numbers
// tried, 0, 2 and -7, put it back to 1.0.
TEST_F(CommandsTest, ZoomStepMovesOrResetsAndPersistsTheReset) {
  const struct {
    const char* name;
    const char* args;
    double expected;
  } cases[] = {
      {"up", R"({"dir":1})", 1.1},       {"down", R"({"dir":-1})", 0.9},      {"0 resets", R"({"dir":0})", 1.0},
      {"2 resets", R"({"dir":2})", 1.0}, {"-7 resets", R"({"dir":-7})", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_ = make_shell({});
    const platform::AppHandle app = shell_->handle();
    // The factor is read by current_zoom() without a shell, so a new shell does not reset it.
    // Without this line the "down" row would start at the 1.1 left by "up" and end at 1.0 instead
    // of 0.9.
    set_zoom(app, false, 1.0);
    const auto file = zoom_file_path(app);
    ASSERT_TRUE(file.has_value());
    std::error_code ignored;
    // With the file gone, the text read below can come only from the command. A leftover 1.0 would
    // let the reset rows pass without anything being written.
    std::filesystem::remove(*file, ignored);

    const auto answer = call("zoom_step", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_TRUE(answer->is_null());
    EXPECT_DOUBLE_EQ(current_zoom(), c.expected);
    // Must hold before the next line reads the optional's value.
    ASSERT_TRUE(shell_->window("main")->zoom.has_value());
    EXPECT_DOUBLE_EQ(*shell_->window("main")->zoom, c.expected);
    std::ifstream in(*file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.is_open());
    // stod throws when it finds no number, so an empty file fails the test too.
    EXPECT_DOUBLE_EQ(std::stod(text.str()), c.expected);
  }
  // Leaves the shared factor at 1.0 for whichever test runs next in the same process.
  set_zoom(shell_->handle(), false, 1.0);
}

// The version comes from the shell's configuration and the platform is the same fixed word in each
// row, so members of those names sent by the page change nothing.
TEST_F(CommandsTest, DesktopInfoAnswersPlatformAndVersionWhateverIsSent) {
  const struct {
    const char* name;
    std::string version;
    const char* args;
    std::string text;
  } cases[] = {
      {"plain version", "1.0.5", R"({})", R"({"platform":"macos","version":"1.0.5"})"},
      {"arguments ignored", "1.0.5", R"({"platform":"linux","version":1,"z":[1]})",
       R"({"platform":"macos","version":"1.0.5"})"},
      {"pre-release and build", "2.1.0-beta.1+7", R"({})", R"({"platform":"macos","version":"2.1.0-beta.1+7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeOptions options;
    options.config.version = c.version;
    shell_ = make_shell(std::move(options));
    const auto answer = call("desktop_info", c.args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // Compares the exact text. nlohmann's default object sorts its keys, so "platform" comes
    // before "version" however the answer was built.
    EXPECT_EQ(answer->dump(), c.text);
  }
  EXPECT_EQ(desktop_info("1.0.5").dump(), R"({"platform":"macos","version":"1.0.5"})");
}

// Shows only that the nonce reaches attestation_tag whole and that its result comes back as a
// string; the tag itself is compared with openssl in the attestation tests. The 70-character nonce
// goes past the 64 that are signed.
TEST_F(CommandsTest, AttestAnswersTheTagOfTheNonce) {
  for (const std::string& nonce : {std::string(), std::string("abc"), repeat("ç", 70)}) {
    SCOPED_TRACE(nonce);
    const auto answer = call("korvat_attest", json{{"nonce", nonce}}.dump());
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    ASSERT_TRUE(answer->is_string());
    EXPECT_EQ(answer->get<std::string>(), attestation_tag(nonce));
  }
}

// Near misses of real names: a changed last letter, another case, a letter or a space too many.
// They catch a dispatcher that compares only a length or a prefix. For a name it does not know it
// must return false and leave the responder untouched, so that the shell can still answer.
TEST_F(CommandsTest, OtherNamesAreLeftUnansweredToTheShell) {
  const char* names[] = {"",
                         "set_badgeX",
                         "set_badgf",
                         "SET_BADGE",
                         "zoom-step",
                         "desktop_inf0",
                         "desktop_infoo",
                         "set_protectex",
                         "korvat_attesT",
                         "desktop_notifx",
                         "desktop_notify ",
                         "plugin:opener|open_url"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    bool settled = false;
    platform::CommandRequest request;
    request.name = name;
    request.args = json::object();
    request.window = shell_->get_window("main");
    request.responder = std::make_shared<platform::Responder>([&](platform::Result<json>) { settled = true; });
    // Called directly, not through invoke, so that the return value and the responder's state can
    // be seen before anyone else settles the request.
    EXPECT_FALSE(command_dispatcher(shell_->handle(), request));
    EXPECT_FALSE(request.responder->answered());
    EXPECT_FALSE(settled);
    request.responder->reject("not found");  // settle it here, as the shell does
  }
  EXPECT_TRUE(shell_->log().ops().empty());
}

// A true result means the request was answered, not that it succeeded: the rows with missing or
// bad arguments return true as well. The answer must arrive before the dispatcher returns, so a
// command that put its answer off to later would fail here.
TEST_F(CommandsTest, EveryHandledCommandAnswersBeforeItReturns) {
  const struct {
    const char* command;
    const char* args;
  } cases[] = {
      {"desktop_notify", R"({"title":"t"})"},
      {"desktop_notify", R"({})"},
      {"desktop_info", R"({})"},
      {"set_badge", R"({"count":1})"},
      {"set_badge", R"({"count":"x"})"},
      {"set_protected", R"({"on":true})"},
      {"zoom_step", R"({"dir":0})"},
      {"zoom_step", R"({})"},
      {"korvat_attest", R"({"nonce":"n"})"},
      {"korvat_attest", R"({})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // A counter and not a flag, so that a callback run twice would show.
    int settled = 0;
    platform::CommandRequest request;
    request.name = c.command;
    request.args = json::parse(c.args);
    request.window = shell_->get_window("main");
    request.responder = std::make_shared<platform::Responder>([&](platform::Result<json>) { ++settled; });
    EXPECT_TRUE(command_dispatcher(shell_->handle(), request));
    EXPECT_TRUE(request.responder->answered());
    EXPECT_EQ(settled, 1);
  }
  set_zoom(shell_->handle(), false, 1.0);
}

}  // namespace
}  // namespace velmora::app
