// The toolkit-free halves of the Linux desktop platform: the autostart entry (checked against GLib's own
// desktop-entry launcher, `gio launch`), the saved window state, and download file names.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/opener_posix.hpp"
#include "platform/posix/window_state.hpp"
#include "platform/posix/xdg_autostart.hpp"

namespace velmora::platform::posix {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with its contents when the test ends, including an
// early return from a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora-gtk-XXXXXX").native();
    const char* made = ::mkdtemp(pattern.data());
    // mkdtemp returns null on failure, and a path must not be built from a null pointer, so the
    // run stops here.
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // A failed removal goes into the error code instead of throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as empty text, so the callers see a failed comparison and not
// an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Existing contents are replaced. The folder must already be there, since opening a stream does
// not create one. The file is closed on return, so a reader started afterwards gets the full text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// --- autostart --------------------------------------------------------------------------------------

struct QuoteCase {
  const char* name;
  std::string argument;
  std::string quoted;  // before the string-value escapes of the whole line
};

// Two layers of escaping are checked. First an argument with reserved characters, or an empty one,
// is put in double quotes, with a backslash before each double quote, dollar, backtick and
// backslash; a percent sign is doubled and needs no quotes. Then the finished line doubles its
// backslashes: the one in x\y becomes two by quoting and four in the line, written as eight in the
// C++ literal.
TEST(GtkAutostartEntry, QuotesArgumentsAsTheDesktopEntryFormatRequires) {
  const QuoteCase cases[] = {
      {"plain", "--gizli", "--gizli"},
      {"path", "/opt/velmora/bin/velmora-deveri", "/opt/velmora/bin/velmora-deveri"},
      {"space", "/opt/Velmora Deveri/bin/app", "\"/opt/Velmora Deveri/bin/app\""},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"dollar", "$HOME", "\"\\$HOME\""},
      {"backtick", "`id`", "\"\\`id\\`\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"single quote", "it's", "\"it's\""},
      {"semicolon and pipe", "a;b|c", "\"a;b|c\""},
      {"field code", "100%", "100%%"},
      {"field code with space", "%u x", "\"%%u x\""},
      {"empty", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_exec_argument(c.argument), c.quoted);
  }
  // The whole value then escapes backslashes once more as a string value.
  EXPECT_EQ(exec_line("/a b/app", {"x\\y"}), "\"/a b/app\" \"x\\\\\\\\y\"");
}

struct ActiveCase {
  const char* name;
  const char* text;
  bool active;
};

TEST(GtkAutostartEntry, HiddenTrueSwitchesTheEntryOff) {
  // Spaces around the equals sign are ignored, comment lines do not count, and a Hidden key in
  // another group says nothing about the entry.
  const ActiveCase cases[] = {
      {"ours", "[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"hidden", "[Desktop Entry]\nHidden=true\nExec=x\n", false},
      {"hidden with spaces", "[Desktop Entry]\nHidden = true \n", false},
      {"hidden false", "[Desktop Entry]\nHidden=false\n", true},
      {"hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action new]\nHidden=true\n", true},
      {"commented out", "[Desktop Entry]\n# Hidden=true\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_is_active(c.text), c.active);
  }
}

// GLib's launcher is the peer that reads the entry at login; it must hand the program exactly our arguments.
TEST(GtkAutostartEntry, GioLaunchRunsTheProgramWithTheArgumentsUnchanged) {
  // Where the launcher is absent the test is skipped, not failed, because the result would say
  // nothing about the entry.
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  TempDir dir;
  // The space, the dollar sign and the quotes put the program's own path through the quoting as
  // well, not just its arguments.
  auto program_dir = dir.path() / "Velmora $Deveri \"x\"";
  fs::create_directories(program_dir);
  auto program = program_dir / "app";
  auto out = dir.path() / "argv.txt";
  // The script prints one argument per line into a temporary file and then renames it. The rename
  // is what makes argv.txt appear, so once that name exists its contents are complete.
  write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + ".tmp'\nmv '" +
                          out.string() + ".tmp' '" + out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  const std::vector<std::string> args = {"--gizli", "a b", "c\\d", "100%", "$x`y`", "it's"};
  XdgAutostart autostart(dir.path() / "autostart" / "velmora-deveri.desktop", "Velmora Deveri", program, args);
  ASSERT_TRUE(autostart.enable());
  std::string command = "gio launch '" + autostart.entry_path().string() + "' >/dev/null 2>&1";
  // Success here means that the launch was accepted; the program may still be running or not have
  // started its work.
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(autostart.entry_path());
  // The launched program runs on its own; wait for the file it renames into place (a failure limit only).
  for (int i = 0; i < 2000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string expected;
  // The lines follow the order of the arguments, so a lost, split or reordered one changes the
  // text.
  for (const auto& arg : args) expected += arg + "\n";
  EXPECT_EQ(read_file(out), expected) << read_file(autostart.entry_path());
}

TEST(GtkAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir dir;
  // Neither "config" nor "autostart" exists yet, so enable has to create both levels.
  auto entry = dir.path() / "config" / "autostart" / "velmora-deveri.desktop";
  XdgAutostart autostart(entry, "Velmora Deveri", "/opt/velmora/bin/velmora-deveri", {"--gizli"});

  auto before = autostart.is_enabled();
  // The result has two layers: the outer one says whether the question could be answered, the
  // inner one gives the answer. An absent entry is a plain "no" and not an error.
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(autostart.enable());
  auto text = read_file(entry);
  // The line breaks on both sides pin the match to one whole line, so text added before or after
  // the command would fail.
  EXPECT_NE(text.find("\nExec=/opt/velmora/bin/velmora-deveri --gizli\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Velmora Deveri\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_TRUE(*autostart.is_enabled());
  // Enabling again replaces the entry and leaves no temporary file beside it.
  ASSERT_TRUE(autostart.enable());
  // The folder must hold the entry alone; a leftover temporary file would raise the count to two.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  // A desktop that switched the entry off by Hidden=true has it disabled.
  write_file(entry, text + "Hidden=true\n");
  // The file is still there, so is_enabled has to read its contents and cannot settle for its
  // existence.
  EXPECT_FALSE(*autostart.is_enabled());

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry));
  // Asking again after the removal gives the same answer as before the first enable.
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable()) << "disabling twice is not an error";
}

TEST(GtkAutostart, EnableFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating the path fails whatever rights the
  // user has; a folder without write permission would not stop root.
  write_file(dir.path() / "config", "a file where the folder should be");
  XdgAutostart autostart(dir.path() / "config" / "autostart" / "x.desktop", "X", "/bin/true", {});
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().message.empty());
}

// --- window state -----------------------------------------------------------------------------------

TEST(GtkWindowState, RoundTripsThroughTheFile) {
  TempDir dir;
  // The parent folder does not exist beforehand, so saving has to create it.
  auto file = dir.path() / "com.velmoracampus.desktop" / ".window-state.json";
  // The first four values are width, height, x and y. The negative x has to survive the trip, and
  // the two records differ in each flag so that a swapped or fixed flag shows up.
  SavedWindowStates states{{"main", {1200, 800, -40, 30, true, false, false, true}},
                           {"other", {300, 200, 0, 0, false, true, true, false}}};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  // An absent file is the normal state at first start and gives an empty set.
  EXPECT_TRUE(load_window_states(dir.path() / "absent.json").empty());
}

struct ParseCase {
  const char* name;
  const char* json;
  bool has_main;
};

TEST(GtkWindowState, ReadsOnlyWellFormedRecords) {
  // The size and position are required and must be whole numbers that fit; 99999999999 is beyond a
  // 32-bit integer. Flags may be absent, unlike in the lx shell's records, but one that is present
  // with the wrong type spoils the whole record.
  const ParseCase cases[] = {
      {"complete", R"({"main":{"width":800,"height":600,"x":1,"y":2,"maximized":false,"visible":true,
                      "decorated":true,"fullscreen":false}})",
       true},
      {"flags absent", R"({"main":{"width":800,"height":600,"x":1,"y":2}})", true},
      {"not json", "{main", false},
      {"not an object", "[1,2]", false},
      {"record not an object", R"({"main":7})", false},
      {"size missing", R"({"main":{"width":800,"x":1,"y":2}})", false},
      {"size as text", R"({"main":{"width":"800","height":600,"x":1,"y":2}})", false},
      {"fractional size", R"({"main":{"width":800.5,"height":600,"x":1,"y":2}})", false},
      {"zero size", R"({"main":{"width":0,"height":600,"x":1,"y":2}})", false},
      {"negative size", R"({"main":{"width":-5,"height":600,"x":1,"y":2}})", false},
      {"huge position", R"({"main":{"width":800,"height":600,"x":99999999999,"y":2}})", false},
      {"flag as number", R"({"main":{"width":800,"height":600,"x":1,"y":2,"visible":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_window_states(c.json).contains("main"), c.has_main);
  }
  auto flags_absent = parse_window_states(R"({"main":{"width":800,"height":600,"x":1,"y":2}})");
  // Absent flags take the values of an ordinary window: visible and decorated, neither maximized
  // nor full screen.
  EXPECT_EQ(flags_absent["main"], (SavedWindowState{800, 600, 1, 2, false, true, true, false}));
}

struct MonitorCase {
  const char* name;
  SavedWindowState state;
  bool visible;
};

TEST(GtkWindowState, PositionIsRestoredOnlyWhenACornerIsOnAMonitor) {
  const std::vector<MonitorRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Each state gives the size first and then the position. Right and bottom edges are exclusive:
  // pixel 1919, 1079 is the last of the first monitor, and y = 1080 is already below it. The
  // second monitor ends at y = 1024, so a window at 1500, 1080 touches neither. At y = -599 a
  // height of 600 brings the lower edge to y = 1, which is enough.
  const MonitorCase cases[] = {
      {"inside the first", {800, 600, 100, 100}, true},
      {"top-left outside, bottom-right inside", {800, 600, -700, -500}, true},
      {"on the second monitor", {800, 600, 2000, 500}, true},
      {"right of everything", {800, 600, 3200, 0}, false},
      {"below the second monitor's bottom", {800, 600, 2000, 1024}, false},
      {"below the first, beside the second's lower part", {800, 600, 1500, 1080}, false},
      {"only the bottom-left corner on a monitor", {800, 600, 1200, -599}, true},
      {"last pixel of the first", {1, 1, 1919, 1079}, true},
      {"just past the first, under the second", {1, 1, 1919, 1080}, false},
      {"far above", {800, 600, 0, -5000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(position_is_visible(c.state, monitors), c.visible);
  }
  EXPECT_FALSE(position_is_visible({800, 600, 0, 0}, {})) << "no monitor: nothing is visible";
}

// --- downloads and the opener -------------------------------------------------------------------------

struct NameCase {
  const char* name;
  std::string suggested;
  std::string plain;
};

TEST(GtkDownloadName, ReducesTheSuggestionToOnePlainFileName) {
  // The part after the last slash or backslash is kept, dots and spaces are trimmed from its ends
  // and control characters are dropped; if nothing remains, the name is "Dosya". The control case
  // gives its length of 10 because the zero byte would otherwise end the literal after three
  // characters. The stray byte 0xFF is replaced by U+FFFD, the three bytes EF BF BD, and not
  // dropped.
  const NameCase cases[] = {
      {"plain", "rapor.pdf", "rapor.pdf"},
      {"Turkish letters", "ödev çizelgesi.xlsx", "ödev çizelgesi.xlsx"},
      {"path", "../../etc/passwd", "passwd"},
      {"absolute", "/etc/passwd", "passwd"},
      {"windows path", "C:\\Users\\x\\notlar.txt", "notlar.txt"},
      {"dot dot", "..", "Dosya"},
      {"dot", ".", "Dosya"},
      {"trailing slash", "dosya/", "Dosya"},
      {"empty", "", "Dosya"},
      {"hidden file", ".bashrc", "bashrc"},
      {"only dots and spaces", ". . .", "Dosya"},
      {"control characters", std::string("a\nb\0c\x7f.txt", 10), "abc.txt"},
      {"invalid UTF-8", "a\xff.txt", "a\xEF\xBF\xBD.txt"},
      {"trailing dots", "name...", "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain_file_name(c.suggested), c.plain);
  }
  auto long_name = plain_file_name(std::string(300, 'a') + "ç");
  // The limit is in bytes, not letters, and matches the usual 255-byte limit for a file name on
  // Linux.
  EXPECT_LE(long_name.size(), 255u);
  // 254 bytes plus the two of the last letter make 256, one too many. Keeping 255 would leave half
  // a letter, so the result is 254.
  auto cut = plain_file_name(std::string(254, 'a') + "ç");
  EXPECT_EQ(cut, std::string(254, 'a')) << "a two-byte letter that does not fit is left out whole";
}

TEST(GtkDownloadName, NamesThatExistGetANumber) {
  TempDir dir;
  EXPECT_EQ(unique_destination(dir.path(), "rapor.pdf"), dir.path() / "rapor.pdf");
  write_file(dir.path() / "rapor.pdf", "1");
  // The number starts at 1 and goes before the extension; each file written here forces the next
  // call one step further.
  EXPECT_EQ(unique_destination(dir.path(), "rapor.pdf"), dir.path() / "rapor (1).pdf");
  write_file(dir.path() / "rapor (1).pdf", "2");
  EXPECT_EQ(unique_destination(dir.path(), "rapor.pdf"), dir.path() / "rapor (2).pdf");
  write_file(dir.path() / "README", "x");
  // A name without a dot gets the number at its end.
  EXPECT_EQ(unique_destination(dir.path(), "README"), dir.path() / "README (1)");
  // A dangling link counts as taken: writing through it would land somewhere else.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.txt");
  EXPECT_EQ(unique_destination(dir.path(), "link.txt"), dir.path() / "link (1).txt");
}

TEST(GtkOpener, OnlyTheFourExternalSchemesAreOpened) {
  for (const char* scheme : {"http", "https", "mailto", "tel"}) {
    SCOPED_TRACE(scheme);
    EXPECT_TRUE(is_openable_scheme(scheme));
  }
  // The match is exact and in lower case, so "HTTP" is refused and a caller has to pass the scheme
  // in lower case. The application's own schemes are refused too, as they are not for an outside
  // program.
  for (const char* scheme : {"file", "javascript", "velmora", "velmoracampus-desktop", "smb", "ftp", "", "HTTP"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(is_openable_scheme(scheme));
  }
}

}  // namespace
}  // namespace velmora::platform::posix
