#pragma once
// Shared pieces of the update manager tests: a scripted updater the FakeShell builds for each check, the standard
// error of the process captured into a file, and a reset of the process-wide update cells.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_shell.hpp"
#include "platform/services.hpp"
#include "updates/update_state.hpp"

namespace velmora::test {

// What the updaters of one test answer. A closed gate holds every check() until the test opens it.
struct UpdaterScript {
  std::mutex mutex;
  std::condition_variable changed;
  platform::Result<std::optional<platform::UpdateRelease>> check_result = std::optional<platform::UpdateRelease>{};
  platform::Status install_result;
  bool gate_closed = false;
  int checks = 0, installs = 0;

  void open_gate() {
    {
      std::lock_guard lock(mutex);
      gate_closed = false;
    }
    changed.notify_all();
  }
  bool wait_for_checks(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return checks >= n; });
  }
  int check_count() {
    std::lock_guard lock(mutex);
    return checks;
  }
  int install_count() {
    std::lock_guard lock(mutex);
    return installs;
  }
};

class ScriptedUpdater : public platform::Updater {
 public:
  explicit ScriptedUpdater(std::shared_ptr<UpdaterScript> script) : script_(std::move(script)) {}
  platform::Result<std::optional<platform::UpdateRelease>> check() override {
    std::unique_lock lock(script_->mutex);
    ++script_->checks;
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return !script_->gate_closed; });
    return script_->check_result;
  }
  platform::Status download_and_install(const platform::UpdateRelease&) override {
    std::lock_guard lock(script_->mutex);
    ++script_->installs;
    return script_->install_result;
  }

 private:
  std::shared_ptr<UpdaterScript> script_;
};

inline platform::UpdateRelease release_of(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
  platform::UpdateRelease release;
  release.version = version;
  release.manifest = {{"version", version}};
  if (extra.is_object()) {
    release.manifest.update(extra);
  } else {
    release.manifest = std::move(extra);  // a manifest that is not an object, as received
  }
  release.download_url = "https://velmoracampus.com/indir/velmora.tar.gz";
  release.signature = "c2ln";
  return release;
}

// Points the process's standard error at a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    char name[] = "/tmp/velmora-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    path_ = name;
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    off_t offset = 0;
    while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int saved_ = -1, file_ = -1;
  std::string path_;
};

inline void reset_update_state() {
  auto& state = updates::update_state();
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending_version.reset();
  }
  state.busy = false;
}

// A FakeShell whose every make_updater() builds a ScriptedUpdater over `script`.
inline std::shared_ptr<fakes::FakeShell> shell_with(const std::shared_ptr<UpdaterScript>& script,
                                                    fakes::FakeOptions options = {}) {
  auto shell = fakes::FakeShell::create(std::move(options));
  shell->set_updater_factory([script]() -> platform::Result<std::unique_ptr<platform::Updater>> {
    return std::unique_ptr<platform::Updater>(std::make_unique<ScriptedUpdater>(script));
  });
  return shell;
}

// A handle that does not own the shell. The fake keeps every dialog's answer callback, and those callbacks hold a
// handle: with owning handles the shell would keep itself alive past the test. The test owns the shell instead.
inline platform::AppHandle borrowed(const std::shared_ptr<fakes::FakeShell>& shell) {
  return platform::AppHandle(std::shared_ptr<platform::Shell>(std::shared_ptr<platform::Shell>(), shell.get()));
}

inline std::size_t updaters_made(fakes::FakeShell& shell) { return shell.log().with_prefix("make_updater").size(); }

}  // namespace velmora::test
