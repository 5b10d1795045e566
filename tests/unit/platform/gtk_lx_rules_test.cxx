// The lx shell's plain rules: download names, accelerators, the bridge message, autostart entries (read back by
// GLib's own desktop-entry parser), window-state records and the other small texts.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gtk/lx_gobject.hpp"
#include "platform/gtk/lx_rules.hpp"

namespace lx = velmora::platform::lx;

namespace {

// Each test makes its own folder, and the destructor removes it even when a failed ASSERT returns
// early.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lx-rules-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which would end the
    // process from inside a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

// The temporary stream is destroyed at the end of the statement, so the file is on disk before the
// caller's next check.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(LxRules, DownloadNamesAreOnePlainFileName) {
  struct Case {
    const char* name;
    std::string suggested, expected;
  };
  // Both slash kinds separate folders and the part after the last one is kept, so
  // "../../etc/passwd" gives "passwd". Leading dots and control characters are then dropped, and
  // when nothing usable is left, as for "folder/" or "..", the name becomes "Dosya".
  const Case cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"path_dropped", "../../etc/passwd", "passwd"},
      {"backslash_path", "C:\\Users\\x\\a.txt", "a.txt"},
      {"dot_dot_only", "..", "Dosya"},
      {"leading_dots", "...hidden.txt", "hidden.txt"},
      {"trailing_slash", "folder/", "Dosya"},
      {"control_characters",
       std::string("a\nb\x01"
                   "c.txt"),
       "abc.txt"},
      {"empty", "", "Dosya"},
      {"spaces_only", "   ", "Dosya"},
      {"turkish", "çizelge ş.pdf", "çizelge ş.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lx::plain_file_name(c.suggested), c.expected);
  }
  // A long name is cut on a character boundary.
  std::string long_name;
  // The letter takes two bytes in UTF-8, so 150 of them make 300 bytes, well over the 200 allowed.
  for (int i = 0; i < 150; ++i) long_name += "ş";
  auto cut = lx::plain_file_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  // As each letter is two bytes long, an odd size would mean that one had been split.
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(LxRules, DownloadDestinationsNeverNameAnExistingFile) {
  TempDir dir;
  EXPECT_EQ(lx::unique_destination(dir.path, "a.pdf"), dir.path / "a.pdf");
  touch(dir.path / "a.pdf");
  // Creating the name returned last makes it taken, so the next call has to move on to the
  // following number, placed before the extension.
  EXPECT_EQ(lx::unique_destination(dir.path, "a.pdf"), dir.path / "a (1).pdf");
  touch(dir.path / "a (1).pdf");
  EXPECT_EQ(lx::unique_destination(dir.path, "a.pdf"), dir.path / "a (2).pdf");
  touch(dir.path / "noext");
  // Without an extension the number goes at the very end.
  EXPECT_EQ(lx::unique_destination(dir.path, "noext"), dir.path / "noext (1)");
  // A dangling link is a name in use too.
  std::filesystem::create_symlink(dir.path / "missing", dir.path / "link.txt");
  // The link's target does not exist, so a check that follows links would call the name free. The
  // link itself has to be looked at.
  EXPECT_EQ(lx::unique_destination(dir.path, "link.txt"), dir.path / "link (1).txt");
}

TEST(LxRules, AcceleratorsInGtkSyntax) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  };
  // The plus sign is both separator and key: in "CmdOrCtrl++" the first one ends the modifier and
  // the second is the key. Letters come out in lower case, with Shift given as its own modifier.
  // An unknown modifier, an unknown key or empty text gives no accelerator at all, rather than one
  // with the unknown part left out.
  const Case cases[] = {
      {"cmd_or_ctrl", "CmdOrCtrl+R", "<Control>r"},
      {"command_shift", "Command+Shift+Z", "<Control><Shift>z"},
      {"alt_digit", "Alt+0", "<Alt>0"},
      {"plus_key", "CmdOrCtrl++", "<Control>plus"},
      {"plus_word", "CmdOrCtrl+Plus", "<Control>plus"},
      {"equal", "CmdOrCtrl+=", "<Control>equal"},
      {"minus", "CmdOrCtrl+-", "<Control>minus"},
      {"function_key", "F11", "F11"},
      {"named", "Ctrl+PageDown", "<Control>Page_Down"},
      {"unknown_modifier", "Hyper+R", std::nullopt},
      {"unknown_key", "Ctrl+Blah", std::nullopt},
      {"empty", "", std::nullopt},
      {"f25", "F25", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lx::gtk_accelerator(c.text), c.expected);
  }
}

TEST(LxRules, BridgeMessagesNeedTheKeyAndAnObject) {
  const std::string key = lx::random_hex(32);
  // 32 random bytes are written as two hex digits each, which makes 64 characters.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(key, lx::random_hex(32));
  // The members after the key are pasted in as raw JSON text, so a case can give them the wrong
  // type or leave one out.
  auto message = [&](const std::string& k, const std::string& rest) { return "{\"key\":\"" + k + "\"," + rest + "}"; };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string command;
    nlohmann::json args;
  };
  // Absent and null arguments both become an empty object, so a command handler can rely on
  // getting an object; an array is refused. The short key is the right one less its last digit,
  // which shows that a matching prefix is not enough.
  const Case cases[] = {
      {"with_args", message(key, R"("cmd":"desktop_info","args":{"x":1})"), true, "desktop_info", {{"x", 1}}},
      {"null_args", message(key, R"("cmd":"zoom_step","args":null)"), true, "zoom_step", nlohmann::json::object()},
      {"no_args", message(key, R"("cmd":"zoom_step")"), true, "zoom_step", nlohmann::json::object()},
      {"array_args", message(key, R"("cmd":"x","args":[1])"), false, "", {}},
      {"wrong_key", message(std::string(64, 'a'), R"("cmd":"x")"), false, "", {}},
      {"short_key", message(key.substr(0, 63), R"("cmd":"x")"), false, "", {}},
      {"no_key", R"({"cmd":"x"})", false, "", {}},
      {"number_cmd", message(key, R"("cmd":5)"), false, "", {}},
      {"not_json", "{", false, "", {}},
      {"not_object", "[1]", false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = lx::parse_bridge_message(c.text, key);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused message has no value, so reading its command or arguments below would be invalid.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->command, c.command);
    EXPECT_EQ(parsed->args, c.args);
  }
  // The argument text alone is as long as the limit, so the key and braces around it push the
  // message over. Its key and shape are right, which leaves the size as the reason for refusal.
  std::string huge = message(key, "\"cmd\":\"x\",\"args\":{\"a\":\"" + std::string(lx::kMaxBridgeMessage, 'a') + "\"}");
  EXPECT_FALSE(lx::parse_bridge_message(huge, key).has_value());
  // The script carries the key once, inside its closure.
  auto script = lx::bridge_script(key);
  // Equal first and last positions mean that the key does not occur a second time.
  EXPECT_EQ(script.find(key), script.rfind(key));
  EXPECT_NE(script.find("__velmoraBridge"), std::string::npos);
}

TEST(LxRules, AssetKeysFromPaths) {
  EXPECT_EQ(lx::asset_key("/index.html"), "/index.html");
  // A key starts with a slash whether or not the path did, and the query is cut off, so the
  // different spellings of a page share one key.
  EXPECT_EQ(lx::asset_key("index.html"), "/index.html");
  EXPECT_EQ(lx::asset_key("/index.html?site=x"), "/index.html");
  EXPECT_EQ(lx::asset_key(""), "/");
}

// GLib reads the entry back as a desktop would, then splits the command line: the arguments must come back whole.
TEST(LxRules, AutostartEntriesReadBackByGlib) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  // GLib loads an entry only when its program exists, so each one is made.
  const Case cases[] = {
      {"plain", "bin", {"--gizli"}},
      {"space_in_path", "Velmora Deveri/bin", {"--gizli"}},
      {"reserved_characters", "x$y`z\"q\\w/bin", {"--gizli", "a b", "100%", "it's"}},
      {"empty_argument", "e/bin", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table's program text names a folder, so its spaces, quotes and dollar signs end up
    // inside the path that the entry has to quote.
    auto program = dir.path / c.program / "velmora-deveri";
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    // GLib looks for a program that can be run, so the file needs its execute permission before
    // the entry is loaded.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto file = dir.path / (std::string(c.name) + ".desktop");
    // The unnamed stream closes at the end of this statement, which puts the whole entry on disk
    // before GLib opens it.
    std::ofstream(file) << lx::autostart_entry("Velmora Deveri", program, c.args);
    auto info = lx::GObjectPtr<GDesktopAppInfo>::adopt(g_desktop_app_info_new_from_filename(file.c_str()));
    ASSERT_TRUE(info);
    // The text belongs to the info object and is not freed here.
    const char* commandline = g_app_info_get_commandline(G_APP_INFO(info.get()));
    ASSERT_NE(commandline, nullptr);
    gchar** argv = nullptr;
    lx::GErrorPtr error;
    // This splits the line by shell quoting rules and removes the quotes, which undoes the quoting
    // that autostart_entry applied.
    ASSERT_TRUE(g_shell_parse_argv(commandline, nullptr, &argv, error.out())) << error.message();
    std::vector<std::string> got;
    for (gchar** a = argv; *a; ++a) {
      // Field codes are expanded only at launch: "%%" stands for one "%".
      std::string arg = *a;
      // One sign of a pair is erased and the search resumes after the one that stays: "100%%"
      // becomes "100%", and "%%%%" would become "%%" rather than a single sign.
      for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
      got.push_back(arg);
    }
    g_strfreev(argv);
    std::vector<std::string> expected{program.string()};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    // Comparing whole vectors also checks the count, so an empty argument must come back as an
    // element of its own and not vanish.
    EXPECT_EQ(got, expected);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info.get())), "Velmora Deveri");
  }
  EXPECT_TRUE(lx::entry_is_active(lx::autostart_entry("x", "/a", {})));
  EXPECT_FALSE(lx::entry_is_active("[Desktop Entry]\nHidden=true\n"));
  // Hidden counts only inside the [Desktop Entry] group; here it stands in another group before
  // it.
  EXPECT_TRUE(lx::entry_is_active("[Other]\nHidden=true\n[Desktop Entry]\nType=Application\n"));
}

TEST(LxRules, SavedWindowsRoundTripAndRejectMalformedRecords) {
  lx::SavedWindows windows{{"main", {1280, 820, 10, 20, true, false, true, false}}};
  EXPECT_EQ(lx::parse_saved_windows(lx::serialise_saved_windows(windows)), windows);
  struct Case {
    const char* name;
    const char* text;
    std::size_t count;
  };
  // A record needs its size to be positive numbers and its flags to be present, otherwise it is
  // dropped. Dropping is per record: in the last case "b" is lost and "a" is still returned. Text
  // that is not a JSON object gives an empty result, not an error.
  const Case cases[] = {
      {"not_json", "{", 0},
      {"array", "[]", 0},
      {"string_width",
       R"({"main":{"width":"1","height":1,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       0},
      {"zero_size",
       R"({"main":{"width":0,"height":1,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
       0},
      {"missing_flag", R"({"main":{"width":5,"height":1,"x":0,"y":0,"maximized":false,"visible":true}})", 0},
      {"one_good_one_bad",
       R"({"a":{"width":5,"height":1,"x":0,"y":0,"maximized":false,"visible":true,"decorated":true,"fullscreen":false},"b":1})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lx::parse_saved_windows(c.text).size(), c.count);
  }
}

TEST(LxRules, PositionsAreRestoredOnlyWithACornerOnAMonitor) {
  const std::array<lx::Rect, 2> monitors{{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}}};
  struct Case {
    const char* name;
    int x, y, w, h;
    bool visible;
  };
  // A corner counts when it lies inside a monitor whose right and bottom edges are exclusive. The
  // window at -700, -500 reaches 100, 100 with its 800 by 600 size, so it counts, while the one at
  // -900 ends at x = -100. The second monitor covers x from 1920 up to but not including 3200, so
  // a window starting at 3200 is off it.
  const Case cases[] = {
      {"inside", 100, 100, 800, 600, true},
      {"second_monitor", 2000, 100, 800, 600, true},
      {"only_bottom_right_corner_on", -700, -500, 800, 600, true},
      {"left_of_everything", -900, 100, 800, 600, false},
      {"below_second_monitor", 2000, 1030, 800, 600, false},
      {"right_edge_exclusive", 3200, 0, 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lx::SavedWindow w;
    w.x = c.x;
    w.y = c.y;
    w.width = c.w;
    w.height = c.h;
    EXPECT_EQ(lx::corner_on_monitor(w, monitors), c.visible);
  }
}

TEST(LxRules, SmallTexts) {
  // The ampersands that the escapes bring in must not be escaped again.
  EXPECT_EQ(lx::escape_markup("<b>a & b</b>"), "&lt;b&gt;a &amp; b&lt;/b&gt;");
  // The first element is passed over although it looks like a link, since that place in an
  // argument list holds the program. The scheme matches in either letter case, and the bare scheme
  // without "//" is not taken as a link.
  EXPECT_EQ(lx::deep_links_in({"velmoracampus-desktop://open/x", "--gizli", "velmoracampus-desktop://open/a",
                               "VelmoraCampus-Desktop://open/b", "velmoracampus-desktop:"}),
            (std::vector<std::string>{"velmoracampus-desktop://open/a", "VelmoraCampus-Desktop://open/b"}));
}

TEST(LxRules, AtomicWritesReplaceWholeFiles) {
  TempDir dir;
  // The "sub" folder does not exist yet, so the first write has to create it.
  auto file = dir.path / "sub" / "state.json";
  ASSERT_TRUE(lx::write_file_atomically(file, "one"));
  ASSERT_TRUE(lx::write_file_atomically(file, "two"));
  EXPECT_EQ(lx::read_small_file(file), "two");
  // One directory entry after two writes shows that no temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  EXPECT_EQ(lx::read_small_file(dir.path / "missing"), std::nullopt);
  // The file holds three bytes. Over the limit the reader returns nothing, so a caller does not
  // mistake a cut-off text for the whole.
  EXPECT_EQ(lx::read_small_file(file, 2), std::nullopt);
}
