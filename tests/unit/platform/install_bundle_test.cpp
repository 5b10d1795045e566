// Installing a bundle from a tar.gz in memory: the new tree replaces the old one, malicious archives are refused
// with the old bundle untouched, and a kill at any stage leaves a runnable bundle that the next install tidies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/posix/bundle_install.hpp"
#include "update_test_tools.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using platform::posix::clear_install_leftovers;
using platform::posix::install_bundle;
using platform::posix::InstallOptions;
using platform::posix::InstallStage;

// Running the script shows more than its presence: a damaged or non-executable bundle gives an
// "<exit N>" text, which equals no expected version. Error output is merged in, so a stray message
// also breaks the comparison.
std::string run_bundle(const fs::path& bundle) {
  auto result = run_command(shell_quote((bundle / "bin/app").string()) + " 2>&1");
  return result.exit_code == 0 ? result.output : "<exit " + std::to_string(result.exit_code) + ">";
}

// Names in the folder that holds the bundle, sorted: the bundle, the outside folder, and any leftovers.
std::string folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to give a comparable text.
  // Hidden names are listed too, which is how a staging or old folder beside the bundle would be
  // noticed.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + " ";
  return out;
}

// The bundle and the "outside" folder are siblings in one temporary folder. The installer's
// working folders also appear beside the bundle, so listing the parent shows leftovers, while
// "outside" is the place that escaping archive entries aim at. Each test starts from a fresh "v1"
// bundle.
class InstallBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(bundle(), "v1");
    write_file(outside() / "secret", "outside\n");
  }
  fs::path bundle() const { return dir_.path() / "app"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  TempDir dir_;
};

struct ModeCase {
  const char* name;
  // True makes the installer swap the trees by two renames instead of one atomic exchange, so the
  // second way is tested even where the kernel offers the first.
  bool no_rename_exchange;
};

class InstallBundleModes : public InstallBundle, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(InstallBundleModes, ReplacesTheBundleAndLeavesNothingBehind) {
  InstallOptions options;
  options.no_rename_exchange = GetParam().no_rename_exchange;
  std::vector<InstallStage> stages;
  // The callback runs inside install_bundle and appends to a local vector, so the order of the
  // stages can be checked after it returns.
  options.on_stage = [&](InstallStage s) { stages.push_back(s); };
  // On top of the ordinary "v2" tree come a file that "v1" lacks and a hard link to an entry
  // unpacked earlier.
  const auto archive =
      bundle_archive("v2").file("./share/new.txt", "new\n").hardlink("./bin/app-again", "./bin/app").bytes();

  ASSERT_TRUE(install_bundle(archive, bundle(), options)) << "install failed";

  EXPECT_EQ(run_bundle(bundle()), "v2\n");
  // The listing covers names, modes, link targets and contents, so a file left from "v1" or a lost
  // execute bit shows. The hard link appears as a regular file with the same contents as bin/app.
  EXPECT_EQ(tree_listing(bundle()),
            "bin dir 0755\n"
            "bin/app file 0755 #!/bin/sh\necho v2\n\n"
            "bin/app-again file 0755 #!/bin/sh\necho v2\n\n"
            "share dir 0755\n"
            "share/app-link link -> ../bin/app\n"
            "share/data.txt file 0644 data of v2\n\n"
            "share/new.txt file 0644 new\n\n");
  // After the swap the old tree sits under a working name until it is deleted, so this also checks
  // that deletion.
  EXPECT_EQ(folder_names(dir_.path()), "app outside ");
  EXPECT_EQ(stages.front(), InstallStage::cleared);
  EXPECT_EQ(stages.back(), InstallStage::done);
}

// The last argument turns each case name into the test's suffix, so the names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Swap, InstallBundleModes,
                         ::testing::Values(ModeCase{"rename_exchange", false}, ModeCase{"two_renames", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(InstallBundle, ClearsLeftoversOfAnEarlierAttemptFirst) {
  // These are the working names the installer derives from "app". The half-written program must
  // not mix with the new tree, so staging has to be emptied before unpacking.
  write_file(dir_.path() / ".app.update-staging/bin/app", "half\n");
  write_file(dir_.path() / ".app.update-old/bin/app", "older\n");
  ASSERT_TRUE(install_bundle(bundle_archive("v2").bytes(), bundle()));
  EXPECT_EQ(run_bundle(bundle()), "v2\n");
  EXPECT_EQ(folder_names(dir_.path()), "app outside ");
}

TEST_F(InstallBundle, RemovesAnEarlierBundleWithReadOnlyFolders) {
  write_file(bundle() / "locked/inner/file", "x\n");
  // Deleting a file needs write permission on its folder, so an ordinary user cannot remove the
  // old tree until the installer has restored that permission.
  fs::permissions(bundle() / "locked/inner", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(bundle() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Both ways of swapping have to get rid of the locked tree, and the second round runs on the
  // bundle that the first one installed.
  for (bool no_exchange : {false, true}) {
    SCOPED_TRACE(no_exchange ? "two renames" : "rename exchange");
    InstallOptions options;
    options.no_rename_exchange = no_exchange;
    ASSERT_TRUE(install_bundle(bundle_archive("v2").bytes(), bundle(), options));
    EXPECT_EQ(run_bundle(bundle()), "v2\n");
    EXPECT_EQ(folder_names(dir_.path()), "app outside ");
    // The next round replaces a bundle that has the locked folder again.
    write_file(bundle() / "locked/inner/file", "x\n");
    fs::permissions(bundle() / "locked/inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(bundle() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The last round leaves a locked folder in the bundle, so its permissions are restored for the
  // fixture's temporary folder to be removable.
  fs::permissions(bundle() / "locked", fs::perms::owner_all);
  fs::permissions(bundle() / "locked/inner", fs::perms::owner_all);
}

// Installing only replaces. Without a bundle in place it fails and leaves neither a new bundle nor
// a staging folder.
TEST_F(InstallBundle, RefusesWhenThereIsNoInstalledBundle) {
  fs::remove_all(bundle());
  auto status = install_bundle(bundle_archive("v2").bytes(), bundle());
  ASSERT_FALSE(status);
  EXPECT_EQ(folder_names(dir_.path()), "outside ");
}

struct BadArchive {
  const char* name;
  // The archive is built when the test runs, because the absolute-path cases need the temporary
  // folder's real location, which is unknown when the cases are registered.
  std::function<std::vector<std::uint8_t>(const fs::path& outside)> make;
  // A piece of the expected message, which ties each refusal to its own reason.
  const char* error_part;
};

class InstallBundleRefuses : public InstallBundle, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(InstallBundleRefuses, LeavesTheBundleAndItsSurroundingsUnchanged) {
  const auto before = tree_listing(bundle());
  const auto outside_before = tree_listing(outside());
  InstallOptions options;
  // The limit of 1 MiB is far above the small test bundles, so among these cases only the 2 MiB
  // file meets it.
  options.max_unpacked_bytes = 1024 * 1024;

  auto status = install_bundle(GetParam().make(outside()), bundle(), options);

  ASSERT_FALSE(status) << "the archive was installed";
  // Without this check, an archive refused for some other reason would pass the test without
  // reaching the rule it was made for.
  EXPECT_NE(status.error().message.find(GetParam().error_part), std::string::npos) << status.error().message;
  // The refusal must change nothing: the bundle, the neighbouring folder and the list of names
  // beside them all stay as they were, and "v1" still runs.
  EXPECT_EQ(tree_listing(bundle()), before);
  EXPECT_EQ(tree_listing(outside()), outside_before);
  EXPECT_EQ(folder_names(dir_.path()), "app outside ");
  EXPECT_EQ(run_bundle(bundle()), "v1\n");
}

// The bad entry follows a complete valid tree, so by the time it is reached good files may already
// be unpacked. A refusal therefore has to clean up staging as well as return an error.
std::vector<std::uint8_t> after_good(const std::function<void(TarGz&)>& add) {
  TarGz tar = bundle_archive("v2");
  add(tar);
  return tar.bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Malicious, InstallBundleRefuses,
    ::testing::Values(
        BadArchive{"parent_path",
                   [](const fs::path&) { return after_good([](TarGz& tar) { tar.file("../evil", "x"); }); },
                   "leaves the bundle"},
        BadArchive{"inner_parent_path",
                   [](const fs::path&) { return after_good([](TarGz& tar) { tar.file("bin/../../evil", "x"); }); },
                   "leaves the bundle"},
        BadArchive{
            "absolute_path",
            [](const fs::path& out) { return after_good([&](TarGz& tar) { tar.file((out / "evil").string(), "x"); }); },
            "absolute path"},
        BadArchive{"symlink_out",
                   [](const fs::path&) { return after_good([](TarGz& tar) { tar.symlink("link", "../../outside"); }); },
                   "symbolic link"},
        BadArchive{
            "symlink_absolute",
            [](const fs::path& out) { return after_good([&](TarGz& tar) { tar.symlink("link", out.string()); }); },
            "symbolic link"},
        BadArchive{"symlink_chain",
                   [](const fs::path&) {
                     // Each link looks harmless as text: "q" is the bundle's root and "q/.." seems
                     // to lead back to it. Followed on disk, "q/.." is the parent of the root, so
                     // "p/evil" would land beside the bundle. Links therefore cannot be judged by
                     // shortening their text alone.
                     return after_good(
                         [](TarGz& tar) { tar.symlink("q", ".").symlink("p", "q/..").file("p/evil", "x"); });
                   },
                   "symbolic link"},
        BadArchive{"write_through_symlink",
                   [](const fs::path&) {
                     // This link stays inside the bundle, so the link rule has no objection to it.
                     // The refusal comes at the next entry, whose path passes through the link and
                     // would overwrite bin/app by another name.
                     return after_good([](TarGz& tar) { tar.symlink("share/up", "..").file("share/up/bin/app", "x"); });
                   },
                   "cannot unpack"},
        BadArchive{
            "hardlink_out",
            [](const fs::path&) { return after_good([](TarGz& tar) { tar.hardlink("stolen", "../outside/secret"); }); },
            "hard link"},
        BadArchive{"hardlink_absolute",
                   [](const fs::path& out) {
                     // The target exists and is readable, so a link made here would succeed and
                     // give the bundle a second name for a file outside it.
                     return after_good([&](TarGz& tar) { tar.hardlink("stolen", (out / "secret").string()); });
                   },
                   "hard link"},
        BadArchive{"hardlink_to_unknown",
                   [](const fs::path&) { return after_good([](TarGz& tar) { tar.hardlink("stolen", "nowhere"); }); },
                   "hard link"},
        BadArchive{
            "hardlink_to_a_symlink",
            [](const fs::path&) { return after_good([](TarGz& tar) { tar.hardlink("stolen", "share/app-link"); }); },
            "hard link"},
        BadArchive{"device", [](const fs::path&) { return after_good([](TarGz& tar) { tar.device("dev"); }); },
                   "not a file"},
        BadArchive{"fifo", [](const fs::path&) { return after_good([](TarGz& tar) { tar.fifo("pipe"); }); },
                   "not a file"},
        BadArchive{"setuid", [](const fs::path&) { return after_good([](TarGz& tar) { tar.file("su", "x", 04755); }); },
                   "set-id"},
        BadArchive{"setgid", [](const fs::path&) { return after_good([](TarGz& tar) { tar.file("sg", "x", 02755); }); },
                   "set-id"},
        BadArchive{"duplicate_entry",
                   [](const fs::path&) { return after_good([](TarGz& tar) { tar.file("bin/app", "#!/bin/sh\n"); }); },
                   "twice"},
        BadArchive{"too_large",
                   [](const fs::path&) {
                     // Two MiB of one letter compress to very little, so the limit has to count
                     // unpacked bytes and not the size of the archive.
                     return after_good([](TarGz& tar) { tar.file("big", std::string(2 * 1024 * 1024, 'z')); });
                   },
                   "size limit"},
        BadArchive{"empty", [](const fs::path&) { return TarGz().folder("./").bytes(); }, "empty"},
        BadArchive{"not_an_archive",
                   [](const fs::path&) {
                     std::string text = "this is not gzip";
                     return std::vector<std::uint8_t>(text.begin(), text.end());
                   },
                   "unreadable"},
        BadArchive{"truncated",
                   [](const fs::path&) {
                     auto bytes = bundle_archive("v2").file("pad", std::string(100000, 'p')).bytes();
                     // Cutting the compressed stream in half leaves a valid beginning, so the
                     // error shows only after reading has started, unlike the text above, which
                     // fails at once.
                     bytes.resize(bytes.size() / 2);
                     return bytes;
                   },
                   "unreadable"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- a kill at each stage -----------------------------------------------------------------------------

struct KillCase {
  const char* name;
  InstallStage stage;
  bool no_rename_exchange;
  const char* runs_after_kill;  // what the bundle prints right after the kill (after recovery for two renames)
};

class InstallBundleKilled : public InstallBundle, public ::testing::WithParamInterface<KillCase> {};

// A child process installs "v2" and kills itself at the chosen stage, and the parent then inspects
// what is on disk. SIGKILL cannot be caught, so no destructor or cleanup code runs, much as in a
// sudden stop of the real program.
TEST_P(InstallBundleKilled, LeavesARunnableBundleAndTheNextInstallTidiesUp) {
  const auto archive = bundle_archive("v2").bytes();
  const KillCase& c = GetParam();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallOptions options;
    options.no_rename_exchange = c.no_rename_exchange;
    // The callback is called in the middle of the installation, which places the kill exactly at
    // the stage instead of relying on timing.
    options.on_stage = [&](InstallStage s) {
      if (s == c.stage) ::kill(::getpid(), SIGKILL);
    };
    (void)install_bundle(archive, bundle(), options);
    ::_exit(3);  // the stage never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The signal number is meaningful only when the child died by a signal. A child that never met
  // the stage exits with 3 and fails here, so a case cannot pass without its kill.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  if (c.stage == InstallStage::moved_aside) {
    // The one moment of two renames without a bundle in place; the marker lets the next start put it back.
    EXPECT_FALSE(fs::exists(bundle()));
    // Recovery has to come before the run below, which would otherwise find no program. It puts
    // the old tree back, so this case expects "v1".
    ASSERT_TRUE(clear_install_leftovers(bundle()));
  }
  EXPECT_EQ(run_bundle(bundle()), c.runs_after_kill);

  // "v3" differs from both versions that could have survived, so its output proves that this
  // install took effect. It uses the default options even after a kill between two renames, so one
  // way of swapping has to tidy up after the other.
  ASSERT_TRUE(install_bundle(bundle_archive("v3").bytes(), bundle()));
  EXPECT_EQ(run_bundle(bundle()), "v3\n");
  EXPECT_EQ(folder_names(dir_.path()), "app outside ");
}

// The version changes at the swap: a kill at any stage before it still prints "v1", and from
// "swapped" on it prints "v2". The moved_aside stage is listed for two renames only, since an
// exchange has no moment with the bundle out of place.
INSTANTIATE_TEST_SUITE_P(Stages, InstallBundleKilled,
                         ::testing::Values(KillCase{"exchange_cleared", InstallStage::cleared, false, "v1\n"},
                                           KillCase{"exchange_unpacked", InstallStage::unpacked, false, "v1\n"},
                                           KillCase{"exchange_synced", InstallStage::synced, false, "v1\n"},
                                           KillCase{"exchange_swapped", InstallStage::swapped, false, "v2\n"},
                                           KillCase{"exchange_done", InstallStage::done, false, "v2\n"},
                                           KillCase{"renames_synced", InstallStage::synced, true, "v1\n"},
                                           KillCase{"renames_moved_aside", InstallStage::moved_aside, true, "v1\n"},
                                           KillCase{"renames_swapped", InstallStage::swapped, true, "v2\n"},
                                           KillCase{"renames_done", InstallStage::done, true, "v2\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velmora::test
