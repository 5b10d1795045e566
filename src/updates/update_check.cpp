#include "updates/update_check.hpp"

#include <unistd.h>

#include <optional>
#include <utility>

#include "updates/update_dialogs.hpp"
#include "updates/update_state.hpp"

namespace velmora::updates {

namespace {

// One write, so concurrent lines do not interleave; a failure to write has nowhere to go and is ignored.
void write_stderr(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Steps 3 to 7: the part of a check that talks to the updater.
CheckOutcome run_network_part(const platform::AppHandle& app) {
  auto updater = app->make_updater();
  if (!updater) return CheckFailed{updater.error().message};
  auto found = (*updater)->check();
  if (!found) return CheckFailed{found.error().message};
  if (!found->has_value()) return UpToDate{};
  const platform::UpdateRelease& release = **found;

  const std::string& running_text = app->config().version;
  auto running = support::SemVer::parse(running_text);
  if (!running) return CheckFailed{"running version is not a semantic version: " + running_text};
  const bool mandatory = MinimumVersionRule::is_mandatory(release.manifest, *running);

  if (auto installed = (*updater)->download_and_install(release); !installed)
    return CheckFailed{installed.error().message};
  return Installed{release.version, mandatory};
}

}  // namespace

std::string up_to_date_notice(const std::string& version) { return "Velmora Deveri güncel (sürüm " + version + ")."; }

std::string check_failed_line(const std::string& error) { return "güncelleme denetlenemedi: " + error + "\n"; }

bool MinimumVersionRule::is_mandatory(const nlohmann::json& manifest, const support::SemVer& running) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("minimumVersion");
  if (it == manifest.end() || !it->is_string()) return false;
  auto minimum = support::SemVer::parse(it->get_ref<const std::string&>());
  return minimum && running < *minimum;
}

void check_for_updates(platform::AppHandle app, bool interactive) {
  auto& state = update_state();
  // Pending guard: an installed update waits for its restart, and no check reaches the network meanwhile.
  if (auto pending = pending_version()) {
    if (interactive) show_update_ready_dialog(app, *pending);
    return;
  }
  // Busy guard: only one check at a time talks to the updater.
  if (state.busy.exchange(true)) {
    if (interactive) show_info_dialog(app, kBusyNotice);
    return;
  }
  CheckOutcome outcome = run_network_part(app);
  state.busy.exchange(false);

  if (std::holds_alternative<UpToDate>(outcome)) {
    if (interactive) show_info_dialog(app, up_to_date_notice(app->config().version));
  } else if (auto* failed = std::get_if<CheckFailed>(&outcome)) {
    write_stderr(check_failed_line(failed->message));
    if (interactive) show_info_dialog(app, kFailureNotice);
  } else {
    auto& installed = std::get<Installed>(outcome);
    set_pending_version(installed.version);  // first, before any dialog
    if (installed.mandatory) {
      show_mandatory_update_dialog(std::move(app), installed.version);
    } else {
      show_update_ready_dialog(app, installed.version);
    }
  }
}

}  // namespace velmora::updates
