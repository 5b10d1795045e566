#pragma once
// One update check from start to finish, and the rule that makes a release mandatory.
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "support/semver.hpp"

namespace velmora::updates {

inline constexpr const char* kBusyNotice = "Güncelleme zaten indiriliyor. Hazır olunca haber vereceğim.";
inline constexpr const char* kFailureNotice = "Güncelleme denetlenemedi. İnternet bağlantını kontrol edip tekrar dene.";
std::string up_to_date_notice(const std::string& version);
// The standard-error line of a failed check, line end included.
std::string check_failed_line(const std::string& error);

// Mandatory when the manifest is an object whose "minimumVersion" is a string that parses and ranks above the
// running version. Anything else is simply not mandatory.
struct MinimumVersionRule {
  static bool is_mandatory(const nlohmann::json& manifest, const support::SemVer& running);
};

struct UpToDate {};
struct CheckFailed {
  std::string message;
};
struct Installed {
  std::string version;
  bool mandatory = false;
};
using CheckOutcome = std::variant<UpToDate, CheckFailed, Installed>;

// Never fails: every failure becomes the error outcome, announced on standard error (and to the user when
// interactive).
void check_for_updates(platform::AppHandle app, bool interactive);

}  // namespace velmora::updates
