// The site origin, the navigation, new-window and media rules, and the title badge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/policies.hpp"
#include "fakes/fake_shell.hpp"
#include "velmora/settings.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;
using platform::MediaCaptureKind;
using platform::PermissionAnswer;

// Reports text that does not parse together with the text itself, then returns a default Url so
// that the calling table can go on.
support::Url url(std::string_view text) {
  auto parsed = support::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(support::Url());
}

// The site has to match in scheme, host and port, with ":443" equal to no port under https and
// capitals in the host ignored. The www host is compared by name and needs https, but its port is
// free, so www on 8443 is allowed while the site on 8443 is not. User names and passwords play no
// part. The last rows show that the site's own scheme counts: a loopback site on http port 8080
// accepts just that port.
TEST(SiteOrigin, OriginTable) {
  const struct {
    const char* name;
    const char* site;
    const char* www;
    const char* url;
    bool allowed;
  } cases[] = {
      {"site root", "https://velmoracampus.com", "www.velmoracampus.com", "https://velmoracampus.com/", true},
      {"site path and query", "https://velmoracampus.com", "www.velmoracampus.com",
       "https://velmoracampus.com/a/b?c=1#d", true},
      {"explicit default port", "https://velmoracampus.com", "www.velmoracampus.com", "https://velmoracampus.com:443/",
       true},
      {"other port", "https://velmoracampus.com", "www.velmoracampus.com", "https://velmoracampus.com:8443/", false},
      {"plain http", "https://velmoracampus.com", "www.velmoracampus.com", "http://velmoracampus.com/", false},
      {"wss", "https://velmoracampus.com", "www.velmoracampus.com", "wss://velmoracampus.com/", false},
      {"capital host", "https://velmoracampus.com", "www.velmoracampus.com", "https://VELMORACAMPUS.COM/a", true},
      {"user and password", "https://velmoracampus.com", "www.velmoracampus.com", "https://u:p@velmoracampus.com/",
       true},
      {"www host", "https://velmoracampus.com", "www.velmoracampus.com", "https://www.velmoracampus.com/", true},
      {"www host any port", "https://velmoracampus.com", "www.velmoracampus.com", "https://www.velmoracampus.com:8443/",
       true},
      {"www host over http", "https://velmoracampus.com", "www.velmoracampus.com", "http://www.velmoracampus.com/",
       false},
      {"other subdomain", "https://velmoracampus.com", "www.velmoracampus.com", "https://m.velmoracampus.com/", false},
      {"host ending in the site host", "https://velmoracampus.com", "www.velmoracampus.com",
       "https://xvelmoracampus.com/", false},
      {"site host as a prefix", "https://velmoracampus.com", "www.velmoracampus.com",
       "https://velmoracampus.com.example/", false},
      {"other host", "https://velmoracampus.com", "www.velmoracampus.com", "https://example.com/", false},
      {"no host", "https://velmoracampus.com", "www.velmoracampus.com", "mailto:a@velmoracampus.com", false},
      {"loopback site, its port", "http://127.0.0.1:8080", "www.localhost", "http://127.0.0.1:8080/x", true},
      {"loopback site, default port", "http://127.0.0.1:8080", "www.localhost", "http://127.0.0.1/x", false},
      {"loopback site, other port", "http://127.0.0.1:8080", "www.localhost", "http://127.0.0.1:8081/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_allowed_url_for(url(c.url), url(c.site), c.www), c.allowed);
  }
}

// Ties the rule's general form to the built-in settings: is_allowed_url takes no site or www host,
// so these checks show which ones it uses.
TEST(SiteOrigin, BuiltInAddressIsTheSite) {
  const auto site = site_url();
  EXPECT_EQ(site.href(), url(SITE_ADDRESS).href());
  // The parser gives an https address without a path the path "/".
  EXPECT_EQ(site.pathname(), "/");
  EXPECT_TRUE(is_allowed_url(site));
  EXPECT_TRUE(is_allowed_url(url("https://" + std::string(WWW_SITE_HOST) + ":8443/")));
  EXPECT_FALSE(is_allowed_url(url("https://example.com/")));
}

// EXPECT_EXIT runs the statement in a child process, so ending it does not end the test run. Both
// the exit code and the text on standard error are checked. The first address lacks a scheme, the
// second an end to its bracketed host.
TEST(SiteOriginDeathTest, UnparsableAddressEndsTheProcess) {
  EXPECT_EXIT(site_url_from("velmoracampus.com"), testing::ExitedWithCode(EXIT_FAILURE), "site adresi");
  EXPECT_EXIT(site_url_from("https://[::1"), testing::ExitedWithCode(EXIT_FAILURE), "site adresi");
}

class PolicyTest : public testing::Test {
 protected:
  // Installs the real permission and title handlers as window hooks, so the tests reach them
  // through the shell's events. The log is emptied last, after the window has been created.
  void SetUp() override {
    shell_ = FakeShell::create();
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = url(SITE_ADDRESS);
    spec.hooks.on_media_permission = on_media_permission_request;
    spec.hooks.on_title_changed = on_title_changed;
    ASSERT_TRUE(shell_->create_window(std::move(spec)));
    shell_->log().clear();
  }
  // Each fixture has its own shell, so its home directory is removed here while the shell can
  // still name it.
  void TearDown() override { std::filesystem::remove_all(shell_->home()); }

  std::shared_ptr<FakeShell> shell_;
};

// There are three outcomes. Site addresses, the application's own pages and the about, data and
// blob documents load in the window. Other web pages, mail and telephone links are refused there
// and handed to the opener. The remaining schemes, such as file and javascript, are refused and
// dropped.
TEST_F(PolicyTest, NavigationTable) {
  const std::string site(SITE_ADDRESS);
  const struct {
    const char* name;
    std::string url;
    bool allowed;
    // Whether the address is handed to the opener. No row sets this together with allowed: an
    // address is loaded in the window or passed on, not both.
    bool opened;
  } cases[] = {
      {"blank page", "about:blank", true, false},
      {"srcdoc", "about:srcdoc", true, false},
      {"inline document", "data:text/html,<p>x</p>", true, false},
      {"object URL", "blob:" + site + "/0b3e-11", true, false},
      {"own page", "velmora://localhost/index.html?site=x", true, false},
      {"site page", site + "/giris", true, false},
      {"www page", "https://" + std::string(WWW_SITE_HOST) + "/", true, false},
      {"other web page", "https://example.com/", false, true},
      {"other plain web page", "http://example.com/", false, true},
      {"site on another port", "https://velmoracampus.com:8443/", false, true},
      {"mail link", "mailto:destek@velmoracampus.com", false, true},
      {"telephone link", "tel:+905551112233", false, true},
      {"ftp", "ftp://example.com/f", false, false},
      {"file", "file:///etc/passwd", false, false},
      {"script URL", "javascript:alert(1)", false, false},
      {"unknown scheme", "zoommtg://join", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The opener's list grows across the rows of this shared shell, so it is emptied before each.
    shell_->fake_opener().opened.clear();
    const auto target = url(c.url);
    EXPECT_EQ(on_navigation(shell_->handle(), target), c.allowed);
    if (c.opened) {
      // Compared with the parsed form, because the parser may rewrite the address, for instance by
      // adding a final slash.
      EXPECT_EQ(shell_->fake_opener().opened, std::vector<std::string>{target.href()});
    } else {
      EXPECT_TRUE(shell_->fake_opener().opened.empty());
    }
  }
}

// Here the application's pages are served from a host of their own. That host is recognised by
// name alone, whatever the scheme or port; another name under localhost does not qualify.
TEST(NavigationRule, LocalPageHostOverHttp) {
  const platform::AppPages pages{"velmora", "velmora.localhost", "http://velmora.localhost/"};
  const struct {
    const char* name;
    const char* url;
    bool allowed;
  } cases[] = {
      {"http page host", "http://velmora.localhost/index.html", true},
      {"page host on any scheme", "https://velmora.localhost/", true},
      {"page host with a port", "http://velmora.localhost:9000/", true},
      {"other local host", "http://other.localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(navigation_allowed(url(c.url), pages), c.allowed);
  }
}

// A request for a new window does not open one. A site page is loaded in the main window instead,
// web and mail links go to the opener, and the rest is ignored. If the main window is missing, a
// site page is dropped and not sent to the browser.
TEST_F(PolicyTest, NewWindowTable) {
  const std::string site(SITE_ADDRESS);
  const struct {
    const char* name;
    std::string url;
    bool main_exists;
    std::vector<std::string> ops;
  } cases[] = {
      {"site page loads in main", site + "/a", true, {"main: navigate " + url(site + "/a").href()}},
      {"other host goes to the browser", "https://example.com/x", true, {"open_url https://example.com/x"}},
      {"mail link goes to the mail program", "mailto:a@b.c", true, {"open_url mailto:a@b.c"}},
      {"blank page does nothing", "about:blank", true, {}},
      {"file does nothing", "file:///tmp/x", true, {}},
      {"site page without main does nothing", site + "/a", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds its own shell per row, since the fixture's already has a main window and one row
    // needs there to be none.
    auto shell = FakeShell::create();
    if (c.main_exists) {
      platform::WindowSpec spec;
      spec.label = "main";
      spec.url = url(site);
      ASSERT_TRUE(shell->create_window(std::move(spec)));
    }
    shell->log().clear();
    // The requested size is the same in all rows and leaves no trace in the expected log.
    on_new_window(shell->handle(), url(c.url), platform::NewWindowFeatures{640.0, 480.0});
    EXPECT_EQ(shell->log().ops(), c.ops);
  }
}

// Permission needs two things at once: the request is for the microphone, and the window's top
// page belongs to the site. The application's own start page does not count as a site page, though
// navigation to it is allowed. If the page's address cannot be read, the answer is to deny.
TEST_F(PolicyTest, MediaTable) {
  const std::string site(SITE_ADDRESS);
  const struct {
    const char* name;
    MediaCaptureKind kind;
    std::optional<std::string> top;  // none: the URL cannot be read
    PermissionAnswer answer;
  } cases[] = {
      {"microphone on a site page", MediaCaptureKind::microphone, site + "/mesajlar", PermissionAnswer::grant},
      {"microphone on a www page", MediaCaptureKind::microphone, "https://" + std::string(WWW_SITE_HOST) + "/",
       PermissionAnswer::grant},
      {"camera on a site page", MediaCaptureKind::camera, site + "/", PermissionAnswer::deny},
      {"other capture on a site page", MediaCaptureKind::other, site + "/", PermissionAnswer::deny},
      {"microphone on the start page", MediaCaptureKind::microphone, "velmora://localhost/index.html",
       PermissionAnswer::deny},
      {"microphone on another host", MediaCaptureKind::microphone, "https://example.com/", PermissionAnswer::deny},
      {"microphone with an unreadable URL", MediaCaptureKind::microphone, std::nullopt, PermissionAnswer::deny},
  };
  auto main = shell_->window("main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each row, not just on the last, because the rows share one window and a failure left
    // switched on would spoil the following ones.
    main->fail_url = !c.top;
    if (c.top) main->current_url = url(*c.top);
    // Goes through the shell, so it also covers the hook installed in SetUp.
    EXPECT_EQ(shell_->media_request("main", c.kind), c.answer);
  }
}

// The count has to open the title: a parenthesis as the very first character, then digits with at
// most one plus sign, with blanks allowed around the number but not inside it, then a closing
// parenthesis. So "( 12 ) x" gives 12, but "(1 2) x" and " (3) x" give none. Zero, negative
// numbers and values above 9223372036854775807 give none too. Unicode blanks are skipped, but
// Unicode digits are not read as digits.
TEST(TitleBadge, TitleTable) {
  const struct {
    const char* name;
    const char* title;
    // No value stands for a title without a usable count, which the title hook turns into clearing
    // the badge.
    std::optional<std::int64_t> badge;
  } cases[] = {
      {"count then text", "(3) Mesajlar", 3},
      {"blanks inside", "( 12 ) Mesajlar", 12},
      {"plus sign", "(+5) Bildirim", 5},
      {"two groups", "(3)(4) x", 3},
      {"zero", "(0) x", std::nullopt},
      {"negative", "(-2) x", std::nullopt},
      {"no closing parenthesis", "(3 Mesajlar", std::nullopt},
      {"blank before", " (3) x", std::nullopt},
      {"letter inside", "(3a) x", std::nullopt},
      {"blank between digits", "(1 2) x", std::nullopt},
      {"empty", "() x", std::nullopt},
      {"lone plus", "(+) x", std::nullopt},
      {"lone minus", "(-) x", std::nullopt},
      {"two signs", "(+-5) x", std::nullopt},
      {"count after text", "Mesajlar (3)", std::nullopt},
      {"largest 64-bit", "(9223372036854775807) x", 9223372036854775807},
      {"above 64-bit", "(9223372036854775808) x", std::nullopt},
      {"Unicode blanks inside", "(\u00a07\u2003) x", 7},
      {"leading zeros", "(007)", 7},
      {"non-ASCII digit", "(\u0663) x", std::nullopt},
      {"empty title", "", std::nullopt},
      {"parenthesis only", "(", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_badge(c.title), c.badge);
  }
}

// A title without a count must remove the earlier badge, not leave it: the middle change logs
// "badge none" between 4 and 2.
TEST_F(PolicyTest, TitleHookSetsAndClearsTheBadge) {
  shell_->title_change("main", "(4) Gelen kutusu");
  shell_->title_change("main", "Gelen kutusu");
  shell_->title_change("main", "(2) Gelen kutusu");
  EXPECT_EQ(shell_->log().ops(), (std::vector<std::string>{"main: badge 4", "main: badge none", "main: badge 2"}));
  EXPECT_EQ(shell_->window("main")->badge, 2);

  // A failing badge call is dropped.
  shell_->window("main")->fail_operations = true;
  shell_->title_change("main", "(9) x");
  // Still 2 from the last successful change. The count 9 was not stored, and the failure did not
  // reach the caller.
  EXPECT_EQ(shell_->window("main")->badge, 2);
}

}  // namespace
}  // namespace velmora::app
