// Kept apart from run.cpp: only the program links the platform's make_builder, the unit tests never do.
#include <cstdlib>

#include "app/run.hpp"

namespace velmora::app {

void run_application() {
  auto builder = platform::make_builder();
  std::exit(run_with(*builder, context::packed_asset_table()));
}

}  // namespace velmora::app
