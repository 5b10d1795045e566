// Downloads through the fake web view: destinations remembered, announced, revealed.
#include <gtest/gtest.h>

#include <variant>

#include "app/downloads.hpp"
#include "fakes/fake_shell.hpp"

namespace velmora::app {
namespace {

using fakes::FakeShell;

// Trailing separators and dot components are skipped, so "folder/" gives "folder" and "b/." gives
// "b", where std::filesystem's filename() would give an empty name and ".". Bytes that are not
// UTF-8 become U+FFFD (EF BF BD): two stray bytes give two marks, but the cut sequence E2 82 gives
// one. With no usable component left, the name falls back to "Dosya".
TEST(DownloadNames, ShownNameIsTheLastComponent) {
  const struct {
    const char* name;
    // No value means the destination is unknown, which differs from an empty path, though both end
    // in the fallback name.
    std::optional<std::filesystem::path> destination;
    std::string shown;
  } cases[] = {
      {"plain file", "/home/u/Downloads/report.pdf", "report.pdf"},
      {"relative", "report.pdf", "report.pdf"},
      {"Turkish name", "/home/u/İndirilenler/Ödev çalışması.docx", "Ödev çalışması.docx"},
      {"trailing separator", "/home/u/Downloads/folder/", "folder"},
      {"doubled separators", "/home/u//Downloads//a.txt", "a.txt"},
      {"trailing dot component", "/home/u/Downloads/b/.", "b"},
      {"invalid byte", std::filesystem::path(std::string("/d/rapor\xff.pdf")), "rapor\xEF\xBF\xBD.pdf"},
      {"two invalid bytes", std::filesystem::path(std::string("/d/\xfe\xff")), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence", std::filesystem::path(std::string("/d/a\xe2\x82")), "a\xEF\xBF\xBD"},
      {"none known", std::nullopt, "Dosya"},
      {"root", "/", "Dosya"},
      {"empty", "", "Dosya"},
      {"ends in ..", "/home/u/..", "Dosya"},
      {"ends in .. and a separator", "/home/u/../", "Dosya"},
      {"only a dot", ".", "Dosya"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_name(c.destination), c.shown);
  }
}

// Holds a borrowed pointer for the address, so the string behind it must outlive the steps.
struct Requested {
  const char* url;
  std::filesystem::path destination;
};
// Carries no destination: the name shown and the path revealed have to come from what an earlier
// request stored under the same URL.
struct Finished {
  const char* url;
  bool success;
};
using Step = std::variant<Requested, Finished>;

struct DownloadCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> ops;  // notifications and reveals, in order
};

// Both bodies begin with a blank because they are appended directly to the file name.
const std::string OK_BODY = " İndirilenler klasörüne kaydedildi.";
const std::string FAIL_BODY = " indirilemedi. Tekrar dene.";

// Matches the form of a logged notification once the identifier in front has been cut off.
std::string posted(const std::string& title, const std::string& body) { return title + " | " + body; }

// Destinations are stored by full URL, and finishing removes the entry. Requesting one URL twice
// replaces "/d/report.pdf" with "/d/report (1).pdf"; the first finish announces and reveals that
// file, the second finds nothing, announces "Dosya" and reveals nothing. A reveal needs both
// success and a known destination.
TEST(Downloads, EventsThroughTheWebView) {
  // The rows keep c_str() pointers into these two strings, so they must be declared before the
  // table and stay unmodified.
  const std::string file = "https://velmoracampus.com/dosya/report.pdf";
  const std::string other = "https://velmoracampus.com/dosya/other.pdf";
  const DownloadCase cases[] = {
      {"success",
       {Requested{file.c_str(), "/home/u/Downloads/report.pdf"}, Finished{file.c_str(), true}},
       {posted("İndirildi", "report.pdf" + OK_BODY), "reveal /home/u/Downloads/report.pdf"}},
      {"failure",
       {Requested{file.c_str(), "/home/u/Downloads/report.pdf"}, Finished{file.c_str(), false}},
       {posted("İndirilemedi", "report.pdf" + FAIL_BODY)}},
      {"finished but never requested, success",
       {Finished{file.c_str(), true}},
       {posted("İndirildi", "Dosya" + OK_BODY)}},
      {"finished but never requested, failure",
       {Finished{file.c_str(), false}},
       {posted("İndirilemedi", "Dosya" + FAIL_BODY)}},
      {"same URL twice at once",
       {Requested{file.c_str(), "/d/report.pdf"}, Requested{file.c_str(), "/d/report (1).pdf"},
        Finished{file.c_str(), true}, Finished{file.c_str(), true}},
       {posted("İndirildi", "report (1).pdf" + OK_BODY), "reveal /d/report (1).pdf",
        posted("İndirildi", "Dosya" + OK_BODY)}},
      {"two URLs finish in the other order",
       {Requested{file.c_str(), "/d/report.pdf"}, Requested{other.c_str(), "/d/other.pdf"},
        Finished{other.c_str(), false}, Finished{file.c_str(), true}},
       {posted("İndirilemedi", "other.pdf" + FAIL_BODY), posted("İndirildi", "report.pdf" + OK_BODY),
        "reveal /d/report.pdf"}},
      {"invalid UTF-8 name",
       {Requested{file.c_str(), std::filesystem::path(std::string("/d/rapor\xff.pdf"))}, Finished{file.c_str(), false}},
       {posted("İndirilemedi", "rapor\xEF\xBF\xBD.pdf" + FAIL_BODY)}},
      {"query and fragment are part of the key",
       {Requested{"https://velmoracampus.com/f?id=1#a", "/d/f.pdf"},
        Finished{"https://velmoracampus.com/f?id=1#b", true}, Finished{"https://velmoracampus.com/f?id=1", true},
        Finished{"https://velmoracampus.com/f?id=2#a", true}, Finished{"https://velmoracampus.com/f?id=1#a", true}},
       {posted("İndirildi", "Dosya" + OK_BODY), posted("İndirildi", "Dosya" + OK_BODY),
        posted("İndirildi", "Dosya" + OK_BODY), posted("İndirildi", "f.pdf" + OK_BODY), "reveal /d/f.pdf"}},
      {"another host",
       {Requested{"https://cdn.example.com/x.zip", "/d/x.zip"}, Finished{"https://cdn.example.com/x.zip", true}},
       {posted("İndirildi", "x.zip" + OK_BODY), "reveal /d/x.zip"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = FakeShell::create();
    // A new store per row keeps an unfinished request from supplying a name to the next row. The
    // hook below refers to this object, so events have to be sent while it is alive.
    DownloadDestinations destinations;
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = *support::Url::parse("https://velmoracampus.com/");
    // The handle is captured by value, but the store by reference, since what a request records
    // must still be there when the finish arrives in a later call.
    spec.hooks.on_download = [app = shell->handle(), &destinations](const platform::WindowRef& window,
                                                                    platform::DownloadEvent& event) {
      return on_download(app, destinations, window, event);
    };
    ASSERT_TRUE(shell->create_window(std::move(spec)).has_value());
    shell->log().clear();

    for (const auto& step : c.steps) {
      // A Step holds one of two types, so a null result here means it is a Finished.
      if (const auto* requested = std::get_if<Requested>(&step)) {
        platform::DownloadRequested event{*support::Url::parse(requested->url), requested->destination};
        EXPECT_TRUE(shell->download("main", event));
      } else {
        const auto& finished = std::get<Finished>(step);
        // The event names no path, leaving the stored destination as the source of the name.
        platform::DownloadFinished event{*support::Url::parse(finished.url), std::nullopt, finished.success};
        EXPECT_TRUE(shell->download("main", event));
      }
    }

    std::vector<std::string> ops;
    for (const auto& op : shell->log().ops()) {
      // Identifiers contain the current time and cannot be compared. They hold no ": ", so the
      // first one ends the identifier: "notify qz-17: İndirildi | a.txt" is reduced to "İndirildi
      // | a.txt".
      if (op.starts_with("notify qz-")) {
        ops.push_back(op.substr(op.find(": ") + 2));
      } else {
        ops.push_back(op);
      }
    }
    // The order matters too: the notice comes before the reveal.
    EXPECT_EQ(ops, c.ops);
  }
}

// Calls the handler directly with no window, so it must manage without one.
TEST(Downloads, ARequestedDestinationIsLeftAsProposedAndAFailedRevealIsDropped) {
  auto shell = FakeShell::create();
  shell->fake_opener().fail = true;
  DownloadDestinations destinations;
  // Declared as the variant because the handler takes a modifiable event and could write another
  // destination into it; the check after the call shows it does not.
  platform::DownloadEvent requested =
      platform::DownloadRequested{*support::Url::parse("https://velmoracampus.com/a"), "/d/a.txt"};
  EXPECT_TRUE(on_download(shell->handle(), destinations, nullptr, requested));
  EXPECT_EQ(std::get<platform::DownloadRequested>(requested).destination, "/d/a.txt");

  platform::DownloadEvent finished =
      platform::DownloadFinished{*support::Url::parse("https://velmoracampus.com/a"), std::nullopt, true};
  EXPECT_TRUE(on_download(shell->handle(), destinations, nullptr, finished));
  // The failing opener still records the attempt, so this tells a reveal that failed from one that
  // was not tried.
  EXPECT_EQ(shell->fake_opener().revealed, std::vector<std::filesystem::path>{"/d/a.txt"});
  EXPECT_EQ(shell->fake_notifications().requests().size(), 1u);
  // The finish has already taken the entry, even though the reveal failed.
  EXPECT_FALSE(destinations.take("https://velmoracampus.com/a").has_value());
}

}  // namespace
}  // namespace velmora::app
