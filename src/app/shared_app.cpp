#include "app/shared_app.hpp"

#include <atomic>

namespace velmora::app {
namespace {
// Set once, never freed: the handle lives as long as the process.
std::atomic<platform::AppHandle*> shared_app_cell{nullptr};
}  // namespace

void set_shared_app(const platform::AppHandle& app) {
  auto* fresh = new platform::AppHandle(app);
  platform::AppHandle* expected = nullptr;
  if (!shared_app_cell.compare_exchange_strong(expected, fresh)) delete fresh;  // the first value stays
}

const platform::AppHandle* shared_app() { return shared_app_cell.load(); }

}  // namespace velmora::app
