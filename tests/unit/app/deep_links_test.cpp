// Deep links to site pages, second launches and the deep-link event.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/deep_links.hpp"
#include "app/policies.hpp"
#include "fakes/fake_shell.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;

// The lines FakeShell logs when the main window is brought forward, in this order. Tests compare
// whole vectors, so a missing, extra or reordered step fails them.
const std::vector<std::string> SHOW_OPS = {"main: unminimize", "main: show", "main: focus"};

// Resolves a path such as "/a?x=1" against site_url(), so expected addresses go through the same
// URL parser as the real ones. A helper that returns a value cannot use ASSERT macros, hence the
// EXPECT and the default Url as fallback.
support::Url site_page(std::string_view path_and_query) {
  const auto site = site_url();
  auto page = support::Url::parse(path_and_query, &site);
  EXPECT_TRUE(page.has_value()) << path_and_query;
  return page.value_or(support::Url());
}

// Builds the expected log of an accepted link: the show steps first, then one navigation. It works
// on a copy, so SHOW_OPS itself stays unchanged for the other rows.
std::vector<std::string> opened_ops(std::string_view path_and_query) {
  auto ops = SHOW_OPS;
  ops.push_back("main: navigate " + site_page(path_and_query).href());
  return ops;
}

// The host "open" is a marker and is dropped, while another host becomes the first path segment:
// "open/a/b" and "a/b" both lead to /a/b. The marker is matched with its case, so "OPEN/a" leads
// to /OPEN/a. The query survives and the fragment does not. A path that is empty, lacks its
// leading slash, begins with "//" or still holds ".." after parsing is refused.
TEST(DeepLinkUrl, LinkTable) {
  const auto site = support::Url::parse("https://velmoracampus.com");
  ASSERT_TRUE(site);
  const struct {
    const char* name;
    const char* link;
    std::optional<std::string> target;  // none: refused
  } cases[] = {
      {"open host, query and fragment", "velmoracampus-desktop://open/a/b?x=1#top",
       "https://velmoracampus.com/a/b?x=1"},
      {"host as first segment", "velmoracampus-desktop://a/b", "https://velmoracampus.com/a/b"},
      {"host alone", "velmoracampus-desktop://a", "https://velmoracampus.com/a"},
      {"open and a slash", "velmoracampus-desktop://open/", "https://velmoracampus.com/"},
      {"open alone: empty path", "velmoracampus-desktop://open", std::nullopt},
      {"empty host counts as none", "velmoracampus-desktop:///a", "https://velmoracampus.com/a"},
      {"path without a slash", "velmoracampus-desktop:a", std::nullopt},
      {"path beginning with //", "velmoracampus-desktop://open//a", std::nullopt},
      {"dots inside a segment", "velmoracampus-desktop://open/a..b", std::nullopt},
      {"dot-dot segment resolved by the parser", "velmoracampus-desktop://open/a/../b", "https://velmoracampus.com/b"},
      {"host keeps its case", "velmoracampus-desktop://OPEN/a", "https://velmoracampus.com/OPEN/a"},
      {"percent-encoding kept", "velmoracampus-desktop://open/a%20b", "https://velmoracampus.com/a%20b"},
      {"site link", "https://velmoracampus.com/a", std::nullopt},
      {"other scheme", "mailto:a@b.c", std::nullopt},
      {"not a URL", "open/a", std::nullopt},
      {"scheme alone", "velmoracampus-desktop:", std::nullopt},
      {"scheme in capitals", "VELMORACAMPUS-DESKTOP://open/a", "https://velmoracampus.com/a"},
      {"port of the link dropped", "velmoracampus-desktop://a:9000/b", "https://velmoracampus.com/a/b"},
      {"empty query kept", "velmoracampus-desktop://open/a?", "https://velmoracampus.com/a?"},
      {"query needing encoding", "velmoracampus-desktop://open/a?q=x'y", "https://velmoracampus.com/a?q=x%27y"},
      {"backslash taken as a slash", "velmoracampus-desktop://open/a\\b", "https://velmoracampus.com/a/b"},
      {"backslash making the path begin with //", "velmoracampus-desktop://open/\\a", std::nullopt},
      {"backslash after an empty host", "velmoracampus-desktop:/\\evil.example/x", std::nullopt},
      {"encoded dot-dot segment resolved", "velmoracampus-desktop://open/%2e%2e/x", "https://velmoracampus.com/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = deep_link_target(c.link, *site);
    // Both sides must agree on refusal before the values are compared; this is what makes
    // dereferencing c.target below valid. A mismatch ends the test, so later rows are not run.
    ASSERT_EQ(target.has_value(), c.target.has_value());
    if (target) {
      EXPECT_EQ(target->href(), *c.target);
      // The first row carries "#top". Testing for absence also tells a removed fragment from an
      // empty one.
      EXPECT_FALSE(target->fragment().has_value());
    }
  }
}

class DeepLinkTest : public testing::Test {
 protected:
  // Creates the window that the show and navigate steps act on, then empties the log so the tests
  // see just the operations they cause. If the ASSERT fails, GoogleTest skips the test body, so
  // tests may rely on the window being there.
  void SetUp() override {
    shell_ = FakeShell::create();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = site_url();
    ASSERT_TRUE(shell_->create_window(std::move(spec)));
    shell_->log().clear();
  }
  // Runs while shell_ is still alive, which home() needs; the directory would otherwise stay
  // behind after the test.
  void TearDown() override { std::filesystem::remove_all(shell_->home()); }

  // GoogleTest builds a new fixture for each test, so windows and log entries do not carry over
  // from one test to the next.
  std::shared_ptr<FakeShell> shell_;
};

TEST_F(DeepLinkTest, OpenShowsThenNavigates) {
  // The query must reach the page and "#x" must not, which is why the expected path below ends at
  // "sayfa=2".
  open_deep_link(shell_->handle(), "velmoracampus-desktop://open/duyurular?sayfa=2#x");
  EXPECT_EQ(shell_->log().ops(), opened_ops("/duyurular?sayfa=2"));

  // Without this, the operations of the accepted link would still be in the log and hide what the
  // refused one did.
  shell_->log().clear();
  open_deep_link(shell_->handle(), "velmoracampus-desktop://open");
  EXPECT_TRUE(shell_->log().ops().empty()) << "a refused link neither shows nor navigates";
}

// Uses no fixture because the first half needs a shell without a main window. It therefore has to
// remove the home directory itself at the end.
TEST(ShowMainWindow, MissingOrFailingWindow) {
  auto shell = FakeShell::create();
  show_main_window(shell->handle());
  // This link would be accepted if a window existed, so the empty log shows the effect of the
  // missing window and not of a refusal.
  open_deep_link(shell->handle(), "velmoracampus-desktop://open/a");
  EXPECT_TRUE(shell->log().ops().empty());

  platform::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(shell->create_window(std::move(spec)));
  // Operations now report failure but are still logged, which lets the test see that the attempts
  // go on after the first error.
  shell->window("main")->fail_operations = true;
  shell->log().clear();
  show_main_window(shell->handle());
  EXPECT_EQ(shell->log().ops(), SHOW_OPS) << "each step is tried whatever the one before answered";
  std::filesystem::remove_all(shell->home());
}

// The first argument that starts with the lower-case link prefix decides. With no such argument
// the window is just shown; with an accepted link it is shown and navigated; with a refused link
// nothing happens, and a later valid link is not tried. The comparison is on the raw text, so a
// scheme in capitals counts as no link here.
TEST_F(DeepLinkTest, SecondLaunchTable) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> ops;
  } cases[] = {
      {"no link", {"/opt/v/bin/velmora-deveri"}, SHOW_OPS},
      {"hidden flag only", {"/opt/v/bin/velmora-deveri", "--gizli"}, SHOW_OPS},
      {"a link", {"/opt/v/bin/velmora-deveri", "velmoracampus-desktop://open/a"}, opened_ops("/a")},
      {"first of two links",
       {"/opt/v/bin/velmora-deveri", "--gizli", "velmoracampus-desktop://open/a", "velmoracampus-desktop://open/b"},
       opened_ops("/a")},
      {"refused link does nothing", {"/opt/v/bin/velmora-deveri", "velmoracampus-desktop://open"}, {}},
      {"bare prefix does nothing", {"/opt/v/bin/velmora-deveri", "velmoracampus-desktop://"}, {}},
      {"refused first link stops the search",
       {"/opt/v/bin/velmora-deveri", "velmoracampus-desktop://open", "velmoracampus-desktop://open/b"},
       {}},
      {"scheme in capitals is no link", {"/opt/v/bin/velmora-deveri", "VELMORACAMPUS-DESKTOP://open/a"}, SHOW_OPS},
      {"prefix not at the start", {"/opt/v/bin/velmora-deveri", "x velmoracampus-desktop://open/a"}, SHOW_OPS},
      {"program path position counts", {"velmoracampus-desktop://open/c"}, opened_ops("/c")},
      {"no arguments at all", {}, SHOW_OPS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one shell, so each must start from an empty log.
    shell_->log().clear();
    on_second_instance(shell_->handle(), c.args, "/home/u");
    EXPECT_EQ(shell_->log().ops(), c.ops);
  }
}

// Window work asked for on another thread has to wait in the UI queue: the log stays empty until
// the queue is drained.
TEST_F(DeepLinkTest, SecondLaunchFromAnotherThreadReachesTheUiQueue) {
  std::thread listener([app = shell_->handle()] {
    on_second_instance(app, {"/bin/v", "velmoracampus-desktop://open/a"}, "/");
  });
  // Joining first means the call has returned, so an empty log proves the work was queued and not
  // merely late.
  listener.join();
  EXPECT_TRUE(shell_->log().ops().empty());
  shell_->ui().drain();
  EXPECT_EQ(shell_->log().ops(), opened_ops("/a"));
}

// The payload has to be a JSON array of strings that are valid URLs, with nothing but white space
// around it; one bad element spoils the whole array, even after a good first link. The first
// element then decides alone. Capitals in the scheme are accepted, unlike in a second launch's
// arguments, where the raw prefix is compared.
TEST_F(DeepLinkTest, EventTable) {
  const struct {
    const char* name;
    std::string payload;
    std::vector<std::string> ops;
  } cases[] = {
      {"one link", R"(["velmoracampus-desktop://open/a"])", opened_ops("/a")},
      {"only the first of two", R"(["velmoracampus-desktop://open/a","velmoracampus-desktop://open/b"])",
       opened_ops("/a")},
      {"white space around", " \t\r\n[ \"velmoracampus-desktop://open/a\" ]\n", opened_ops("/a")},
      {"scheme in capitals opens", R"(["VELMORACAMPUS-DESKTOP://open/a"])", opened_ops("/a")},
      {"empty array", "[]", {}},
      {"a second element that is no URL", R"(["velmoracampus-desktop://open/a","not a url"])", {}},
      {"a second element that is no string", R"(["velmoracampus-desktop://open/a",1])", {}},
      {"a single string", R"("velmoracampus-desktop://open/a")", {}},
      {"an object", R"({"url":"velmoracampus-desktop://open/a"})", {}},
      {"text after the array", R"(["velmoracampus-desktop://open/a"] x)", {}},
      {"a second array", R"(["velmoracampus-desktop://open/a"][])", {}},
      {"a comment", R"(/* c */ ["velmoracampus-desktop://open/a"])", {}},
      {"invalid UTF-8", "[\"velmoracampus-desktop://open/\xff\"]", {}},
      {"not JSON", "velmoracampus-desktop://open/a", {}},
      {"empty payload", "", {}},
      {"first link refused", R"(["velmoracampus-desktop://open","velmoracampus-desktop://open/b"])", {}},
      {"a foreign first link", R"(["https://example.com/","velmoracampus-desktop://open/b"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->log().clear();
    // An empty expected list means the window is not even shown, whereas a second launch without a
    // link does show it.
    on_deep_link_event(shell_->handle(), c.payload);
    EXPECT_EQ(shell_->log().ops(), c.ops);
  }
}

}  // namespace
}  // namespace velmora::app
