// The HTTP updater against a loopback server: manifest reading and the version test, the download with its exact
// status error, Minisign verification with keys made by the minisign tool, time-outs and size caps.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/posix/http_updater.hpp"
#include "update_http_server.hpp"
#include "update_test_tools.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UpdateRelease;
using platform::posix::is_acceptable_update_url;
using platform::posix::make_http_updater;
using platform::posix::UpdaterLimits;
using namespace std::chrono_literals;

// The iterator pair keeps zero bytes, which a gzip archive may contain, so the HTTP body has the
// archive's exact length.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One key for the whole program: making one takes the minisign tool a moment.
const MinisignKey& key() {
  // Made on the first call and destroyed at program exit, which also removes its key folder.
  static MinisignKey k;
  return k;
}

// Gives each test its own folder with a v1 bundle in it and its own server already offering the v2
// archive. The manifest is left to the test: until serve_manifest() or set() provides one,
// /latest.json answers 404. The updater under test is always told that it runs version 1.0.5.
class HttpUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_bundle(bundle(), "v1");
    archive_ = bundle_archive("v2").bytes();
    server_.set("/velmora.tar.gz", HttpAnswer::with_body(text_of(archive_)));
  }

  fs::path bundle() const { return dir_.path() / "app"; }
  // The endpoint is plain http, which the updater takes only because the address is loopback. The
  // public key matches the one that signs in release_manifest().
  json block() const { return {{"endpoints", {server_.url("/latest.json")}}, {"pubkey", key().public_key_base64()}}; }

  // The limits come in by value, so raising or lowering the connect time-out here does not reach
  // the caller's copy. The other limits stay as the test set them. A failed construction is
  // reported with its message and gives a null pointer.
  std::unique_ptr<platform::Updater> updater(UpdaterLimits limits = {}) {
    limits.connect_timeout = 5s;
    auto made = make_http_updater(block(), "1.0.5", bundle(), limits);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message);
    return made ? std::move(*made) : nullptr;
  }

  // Signs archive_ anew on each call, so the signature fits the bytes that SetUp() put on the
  // server. A test that wants a mismatch has to change one side afterwards.
  json release_manifest(const std::string& version) const {
    return {
        {"version", version},
        {"notes", "notes of " + version},
        {"pub_date", "2026-12-19T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", server_.url("/velmora.tar.gz")}, {"signature", key().sign_base64(archive_)}}}}}};
  }
  void serve_manifest(const json& manifest) {
    server_.set("/latest.json", HttpAnswer::with_body(manifest.dump(), "application/json"));
  }

  // A fatal gtest assertion needs a function returning void, so a failure is recorded with EXPECT
  // and an empty release is returned. The double dereference goes through the result first and the
  // optional release second: a check can succeed and still find no update.
  UpdateRelease checked_release() {
    auto found = updater()->check();
    EXPECT_TRUE(found.has_value() && found->has_value()) << (found ? "no update" : found.error().message);
    return found && *found ? **found : UpdateRelease{};
  }

  TempDir dir_;
  UpdateHttpServer server_;
  std::vector<std::uint8_t> archive_;
};

// --- the manifest ---------------------------------------------------------------------------------------

struct ManifestCase {
  // Becomes part of the gtest name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<json(const json& newer)> manifest;  // given a valid manifest of 1.0.6
  enum { update, none, error } expect;
  // Read according to expect: the exact version for update, a part of the message for error, and
  // nothing for none.
  const char* version_or_error = "";
};

class HttpUpdaterCheck : public HttpUpdaterTest, public ::testing::WithParamInterface<ManifestCase> {};

// Starts from a valid 1.0.6 manifest, lets the case change it, and checks it against the running
// 1.0.5. Three outcomes are kept apart: a release, a successful check without a release, and an
// error.
TEST_P(HttpUpdaterCheck, AnswersByTheVersionOrder) {
  const auto& c = GetParam();
  serve_manifest(c.manifest(release_manifest("1.0.6")));
  auto found = updater()->check();
  switch (c.expect) {
    case ManifestCase::update:
      // These must be fatal, because the next lines dereference the result.
      ASSERT_TRUE(found.has_value()) << found.error().message;
      ASSERT_TRUE(found->has_value()) << "no update";
      EXPECT_EQ((*found)->version, c.version_or_error);
      break;
    case ManifestCase::none:
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_FALSE(found->has_value());
      break;
    case ManifestCase::error:
      ASSERT_FALSE(found.has_value());
      EXPECT_NE(found.error().message.find(c.version_or_error), std::string::npos) << found.error().message;
      break;
  }
}

// Works on its own copy, so the manifest passed in stays as it was and the result can be returned
// straight from a case.
json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, HttpUpdaterCheck,
    ::testing::Values(
        ManifestCase{"newer_patch", [](const json& m) { return m; }, ManifestCase::update, "1.0.6"},
        ManifestCase{"newer_prerelease", [](const json& m) { return with(m, "version", "1.1.0-rc.1"); },
                     ManifestCase::update, "1.1.0-rc.1"},
        ManifestCase{"build_metadata_newer", [](const json& m) { return with(m, "version", "1.0.5+2"); },
                     ManifestCase::update, "1.0.5+2"},
        ManifestCase{"equal", [](const json& m) { return with(m, "version", "1.0.5"); }, ManifestCase::none},
        ManifestCase{"lower", [](const json& m) { return with(m, "version", "1.0.4"); }, ManifestCase::none},
        ManifestCase{"prerelease_of_running", [](const json& m) { return with(m, "version", "1.0.5-beta"); },
                     ManifestCase::none},
        ManifestCase{"leading_v", [](const json& m) { return with(m, "version", "v1.0.6"); }, ManifestCase::error,
                     "v1.0.6"},
        ManifestCase{"two_parts", [](const json& m) { return with(m, "version", "1.1"); }, ManifestCase::error, "1.1"},
        ManifestCase{"version_not_a_string", [](const json& m) { return with(m, "version", 106); }, ManifestCase::error,
                     "version"},
        ManifestCase{"no_version",
                     [](const json& m) {
                       json copy = m;
                       copy.erase("version");
                       return copy;
                     },
                     ManifestCase::error, "version"},
        ManifestCase{"not_an_object",
                     [](const json&) {
                       // Valid JSON of the wrong shape; the expected text is the same as for a
                       // body that does not parse at all.
                       return json::array({1, 2});
                     },
                     ManifestCase::error, "not a JSON object"},
        ManifestCase{"only_another_platform",
                     [](const json& m) {
                       json copy = m;
                       // The assignment replaces the whole platforms object, so no linux-x86_64
                       // entry remains. The error has to name the missing platform.
                       copy["platforms"] = {{"darwin-aarch64", m["platforms"]["linux-x86_64"]}};
                       return copy;
                     },
                     ManifestCase::error, "linux-x86_64"},
        ManifestCase{"top_level_download",
                     [](const json& m) {
                       json copy = m;
                       // Moves the download to the top level and drops platforms, a second
                       // manifest form that must be accepted just like the first.
                       copy["url"] = m["platforms"]["linux-x86_64"]["url"];
                       copy["signature"] = m["platforms"]["linux-x86_64"]["signature"];
                       copy.erase("platforms");
                       return copy;
                     },
                     ManifestCase::update, "1.0.6"},
        ManifestCase{"archive_over_plain_http",
                     [](const json& m) {
                       json copy = m;
                       // The host is not loopback, so plain http is refused during the check,
                       // before any download is tried.
                       copy["platforms"]["linux-x86_64"]["url"] = "http://updates.example.com/velmora.tar.gz";
                       return copy;
                     },
                     ManifestCase::error, "not https"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HttpUpdaterTest, ReleaseCarriesWhatTheDownloadNeeds) {
  // The extra field is one that release_manifest() does not write. The last comparison below needs
  // it to come through, so the release must carry the whole manifest and not just the known
  // fields.
  const json manifest = with(release_manifest("1.0.6"), "minimumVersion", "1.0.6");
  serve_manifest(manifest);
  const UpdateRelease release = checked_release();
  EXPECT_EQ(release.download_url, server_.url("/velmora.tar.gz"));
  EXPECT_EQ(release.signature, manifest["platforms"]["linux-x86_64"]["signature"]);
  EXPECT_EQ(release.notes, "notes of 1.0.6");
  EXPECT_EQ(release.pub_date, "2026-12-19T00:00:00Z");
  EXPECT_EQ(release.manifest, manifest);
}

struct StatusCase {
  const char* name;
  HttpAnswer answer;
  bool update_expected;
  const char* error_part;  // empty: no error
};

class HttpUpdaterManifestStatus : public HttpUpdaterTest, public ::testing::WithParamInterface<StatusCase> {};

// Sets the raw answer instead of a manifest. An empty error_part stands for a successful check
// that finds no update, which is what 204 must give; the other answers must be errors and not pass
// as "no update".
TEST_P(HttpUpdaterManifestStatus, MapsTheAnswer) {
  server_.set("/latest.json", GetParam().answer);
  auto found = updater()->check();
  if (std::string(GetParam().error_part).empty()) {
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_FALSE(found->has_value());
  } else {
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message.find(GetParam().error_part), std::string::npos) << found.error().message;
  }
}

// The 500 case sends a status line without a reason phrase, yet the message must read "500
// Internal Server Error", so the updater has to supply the standard phrase itself.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpUpdaterManifestStatus,
    ::testing::Values(StatusCase{"no_content", HttpAnswer::with_status(204, "No Content"), false, ""},
                      StatusCase{"not_found", HttpAnswer::with_status(404, "Not Found"), false, "404 Not Found"},
                      StatusCase{"server_error", HttpAnswer::with_status(500, ""), false, "500 Internal Server Error"},
                      StatusCase{"not_json", HttpAnswer::with_body("<html>hello</html>"), false, "not a JSON object"},
                      StatusCase{"empty_body", HttpAnswer::with_body(""), false, "not a JSON object"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- download, verification, installation --------------------------------------------------------------

struct DownloadCase {
  const char* name;
  // Changes what the server serves or the release record; returns nothing.
  std::function<void(UpdateHttpServer&, UpdateRelease&, const std::vector<std::uint8_t>& archive)> change;
  const char* error;  // exact text, or a part of it when `exact` is false
  bool exact;
};

class HttpUpdaterDownload : public HttpUpdaterTest, public ::testing::WithParamInterface<DownloadCase> {};

// The check runs first against a good manifest, and only then does the case break the server's
// answer or the release record. Each failure therefore comes from the download step. The bundle is
// listed before and after, so a changed byte, mode or link target would show.
TEST_P(HttpUpdaterDownload, RefusesAndLeavesTheBundleUnchanged) {
  serve_manifest(release_manifest("1.0.6"));
  UpdateRelease release = checked_release();
  const auto before = tree_listing(bundle());
  GetParam().change(server_, release, archive_);

  auto status = updater()->download_and_install(release);

  ASSERT_FALSE(status.has_value()) << "installed";
  if (GetParam().exact) {
    EXPECT_EQ(status.error().message, GetParam().error);
  } else {
    EXPECT_NE(status.error().message.find(GetParam().error), std::string::npos) << status.error().message;
  }
  EXPECT_EQ(tree_listing(bundle()), before);
  EXPECT_EQ(fs::directory_iterator(dir_.path()) == fs::directory_iterator(), false);
  // The bundle folder is the one entry expected here. An unpacking folder or partial download left
  // beside it would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1) << "leftovers";
}

// The cases fall into three groups: HTTP status errors with their exact text, signatures that do
// not fit, and an address that is not allowed. Exact text is asked for only where the message is
// built from the status.
INSTANTIATE_TEST_SUITE_P(
    Failures, HttpUpdaterDownload,
    ::testing::Values(DownloadCase{"not_found",
                                   [](UpdateHttpServer& s, UpdateRelease&, const auto&) {
                                     s.set("/velmora.tar.gz", HttpAnswer::with_status(404, "Not Found"));
                                   },
                                   "Download request failed with status: 404 Not Found", true},
                      DownloadCase{"no_reason_phrase",
                                   [](UpdateHttpServer& s, UpdateRelease&, const auto&) {
                                     // No phrase is sent, so the standard one for 503 must be
                                     // filled in.
                                     s.set("/velmora.tar.gz", HttpAnswer::with_status(503, ""));
                                   },
                                   "Download request failed with status: 503 Service Unavailable", true},
                      DownloadCase{"server_reason_phrase",
                                   [](UpdateHttpServer& s, UpdateRelease&, const auto&) {
                                     // The server's own phrase must win over the standard "Gone".
                                     s.set("/velmora.tar.gz", HttpAnswer::with_status(410, "Gone Fishing"));
                                   },
                                   "Download request failed with status: 410 Gone Fishing", true},
                      DownloadCase{"signature_of_other_bytes",
                                   [](UpdateHttpServer&, UpdateRelease& r, const auto&) {
                                     // Right key and a well-formed signature, but made over the v3
                                     // archive, so only the comparison with the downloaded bytes
                                     // can refuse it.
                                     r.signature = key().sign_base64(bundle_archive("v3").bytes());
                                   },
                                   "signature", false},
                      DownloadCase{"tampered_archive",
                                   [](UpdateHttpServer& s, UpdateRelease&, const std::vector<std::uint8_t>& archive) {
                                     auto bytes = archive;
                                     // Flips one bit in the middle and keeps the length, so a size
                                     // check cannot notice it and the signature has to.
                                     bytes[bytes.size() / 2] ^= 0x01;
                                     s.set("/velmora.tar.gz", HttpAnswer::with_body(text_of(bytes)));
                                   },
                                   "signature", false},
                      DownloadCase{"wrong_key",
                                   [](UpdateHttpServer&, UpdateRelease& r, const std::vector<std::uint8_t>& archive) {
                                     // The signature is valid for these very bytes, but its key is
                                     // not the one in block().
                                     MinisignKey other;
                                     r.signature = other.sign_base64(archive);
                                   },
                                   "signature", false},
                      DownloadCase{
                          "garbage_signature",
                          [](UpdateHttpServer&, UpdateRelease& r, const auto&) { r.signature = "not a signature"; },
                          "signature", false},
                      DownloadCase{"archive_over_plain_http",
                                   [](UpdateHttpServer&, UpdateRelease& r, const auto&) {
                                     // The address is replaced after the check has passed, so the
                                     // download must test it again by itself.
                                     r.download_url = "http://updates.example.com/velmora.tar.gz";
                                   },
                                   "not https", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The success path that the refusal cases need as a counterpart: the same manifest and archive,
// unchanged, must install.
TEST_F(HttpUpdaterTest, InstallsAVerifiedArchiveAskingForOctetStream) {
  serve_manifest(release_manifest("1.0.6"));
  const UpdateRelease release = checked_release();
  auto status = updater()->download_and_install(release);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // The folder held v1 before, so v2 shows that the file was replaced, and running it shows that
  // it is still executable.
  EXPECT_EQ(run_command(shell_quote((bundle() / "bin/app").string())).output, "v2\n");
  bool asked = false;
  for (const auto& request : server_.requests()) {
    if (request.path == "/velmora.tar.gz") {
      EXPECT_EQ(request.accept, "application/octet-stream");
      asked = true;
    }
  }
  // Without this the loop would pass with no archive request recorded at all.
  EXPECT_TRUE(asked);
}

// --- time-outs and size caps ---------------------------------------------------------------------------

TEST_F(HttpUpdaterTest, ManifestLimits) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    const char* error_part;
  };
  // The oversized body is 4096 spaces plus "{}", 4098 bytes against a cap of 1024. Leading spaces
  // are legal in JSON, so only the cap can refuse it. The last case sends 2 bytes but announces 1
  // << 20, or 1048576, so the refusal has to come from the Content-Length.
  const Case cases[] = {
      {"stalled", HttpAnswer::stalled(), "request failed"},
      {"oversized", HttpAnswer::with_body(std::string(4096, ' ') + "{}"), "larger than"},
      {"announced_oversized", HttpAnswer::with_body("{}").announcing(1 << 20), "larger than"},
  };
  UpdaterLimits limits;
  limits.max_manifest_bytes = 1024;
  limits.manifest_timeout = 300ms;  // a failure limit: the stalled server never answers
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/latest.json", c.answer);
    // Each pass makes a new updater, so nothing from the case before can affect the result.
    auto found = updater(limits)->check();
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message.find(c.error_part), std::string::npos) << found.error().message;
  }
}

TEST_F(HttpUpdaterTest, ArchiveLimits) {
  serve_manifest(release_manifest("1.0.6"));
  // Taken with the default limits, because the short time-out and the cap below are meant for the
  // download alone.
  const UpdateRelease release = checked_release();
  struct Case {
    const char* name;
    HttpAnswer answer;
    const char* error_part;
  };
  const Case cases[] = {
      {"stalled", HttpAnswer::stalled(), "request failed"},
      {"oversized", HttpAnswer::with_body(std::string(archive_.size() + 10, 'x')), "larger than"},
  };
  UpdaterLimits limits;
  // The cap lies 5 bytes above the real archive and 5 below the oversized body, which is size +
  // 10. The real archive would fit, so the refusal is about size and not about a cap that is too
  // tight.
  limits.max_archive_bytes = archive_.size() + 5;
  limits.download_timeout = 300ms;
  const auto before = tree_listing(bundle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set("/velmora.tar.gz", c.answer);
    auto status = updater(limits)->download_and_install(release);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().message.find(c.error_part), std::string::npos) << status.error().message;
    // Checked after each pass, so a case that touches the bundle is named by the trace and not
    // hidden by a later one.
    EXPECT_EQ(tree_listing(bundle()), before);
  }
}

// --- configuration and addresses -----------------------------------------------------------------------

TEST(HttpUpdaterConfig, RefusesBlocksThatDoNotFit) {
  struct Case {
    const char* name;
    json block;
    std::string version;
  };
  // Each case departs from the accepted block at the end of this test in one respect, such as a
  // number as endpoint or the two-part version 1.0. The first is not an object at all.
  const Case cases[] = {
      {"not_an_object", json::array(), "1.0.5"},
      {"no_endpoints", {{"pubkey", "a2V5"}}, "1.0.5"},
      {"empty_endpoints", {{"endpoints", json::array()}, {"pubkey", "a2V5"}}, "1.0.5"},
      {"endpoint_not_text", {{"endpoints", {7}}, {"pubkey", "a2V5"}}, "1.0.5"},
      {"plain_http_endpoint", {{"endpoints", {"http://velmoracampus.com/latest.json"}}, {"pubkey", "a2V5"}}, "1.0.5"},
      {"no_pubkey", {{"endpoints", {"https://velmoracampus.com/latest.json"}}}, "1.0.5"},
      {"bad_running_version", {{"endpoints", {"https://velmoracampus.com/latest.json"}}, {"pubkey", "a2V5"}}, "1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(make_http_updater(c.block, c.version, "/nonexistent").has_value());
  }
  // The control: the complete block is accepted, so the refusals above are due to what each case
  // lacks. No server is contacted for this, and it shows that construction alone does not need the
  // endpoint to answer.
  EXPECT_TRUE(
      make_http_updater({{"endpoints", {"https://velmoracampus.com/latest.json"}}, {"pubkey", "a2V5"}}, "1.0.5", "/x")
          .has_value());
}

TEST(HttpUpdaterConfig, AcceptsHttpsAndLoopbackOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://velmoracampus.com/indir/dosya/mac/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.9.8.7/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://LocalHost:9/latest.json", true},
      {"http://[::1]:8080/latest.json", true},
      {"http://velmoracampus.com/latest.json", false},
      {"http://128.0.0.1/latest.json", false},
      {"http://127.0.0.1.example.com/latest.json", false},
      {"http://localhost.example.com/latest.json", false},
      {"http://[::2]/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_acceptable_update_url(c.url), c.accepted);
  }
}

TEST(HttpUpdaterConfig, BundleIsTheFolderAboveBin) {
  struct Case {
    const char* exe;
    const char* bundle;  // empty: none
  };
  // An executable at <folder>/bin/<name> gives <folder>, with a "." component dropped on the way.
  // Shared places such as /usr, /usr/local, /opt and the root must give none, since replacing such
  // a folder as a bundle would hit other programs too. A program outside bin and a relative path
  // give none as well.
  const Case cases[] = {
      {"/opt/velmora-deveri/bin/velmora-deveri", "/opt/velmora-deveri"},
      {"/home/u/.local/app/./bin/velmora-deveri", "/home/u/.local/app"},
      {"/usr/bin/velmora-deveri", ""},
      {"/usr/local/bin/velmora-deveri", ""},
      {"/opt/bin/velmora-deveri", ""},
      {"/bin/velmora-deveri", ""},
      {"/opt/velmora-deveri/velmora-deveri", ""},
      {"bin/velmora-deveri", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto bundle = platform::posix::installed_bundle_dir(c.exe);
    // No bundle is turned into an empty string, so both outcomes fit one comparison.
    EXPECT_EQ(bundle ? bundle->string() : "", c.bundle);
  }
}

}  // namespace
}  // namespace velmora::test
