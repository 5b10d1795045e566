// The zoom file is on disk where anything may write it. Whatever it holds, the factor read and applied to the
// main window stays within 0.5..2.0, and the text written back for it reads back to the same factor.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/zoom.hpp"
#include "fakes/fake_shell.hpp"

namespace {

namespace app = velmora::app;
using velmora::fakes::FakeShell;

[[noreturn]] void fail(const char* what, std::string_view input, double factor) {
  std::fprintf(stderr, "%s: %.17g\ninput: %.*s\n", what, factor, static_cast<int>(input.size()), input.data());
  std::abort();
}

void check_range(double factor, std::string_view input, const char* what) {
  if (!(factor >= 0.5 && factor <= 2.0)) fail(what, input, factor);
}

// One shell for the whole run: a new one per input would make and remove a temporary home each time.
FakeShell& shell() {
  static const std::shared_ptr<FakeShell> instance = [] {
    auto made = FakeShell::create();
    velmora::platform::WindowSpec spec;
    spec.label = "main";
    if (!made->handle()->create_window(std::move(spec))) std::abort();
    const auto path = app::zoom_file_path(made->handle());
    if (!path) std::abort();
    std::filesystem::create_directories(path->parent_path());
    return made;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const double parsed = app::parse_zoom_file(input);
  check_range(parsed, input, "parsed factor out of range");
  const std::string text = app::zoom_text(parsed);
  if (app::parse_zoom_file(text) != parsed) fail("zoom text does not read back", text, parsed);

  FakeShell& fake = shell();
  const auto handle = fake.handle();
  {
    std::ofstream out(*app::zoom_file_path(handle), std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  app::restore_zoom(handle);
  const auto main = fake.window("main");
  if (!main || !main->zoom) fail("no zoom applied to the main window", input, 0);
  check_range(*main->zoom, input, "applied factor out of range");
  if (*main->zoom != parsed) fail("applied factor is not the file's", input, *main->zoom);
  check_range(app::current_zoom(), input, "stored factor out of range");
  // The input frees what it allocated, so that libFuzzer does not run a leak scan after each one.
  fake.log().clear();
  return 0;
}
