// PNG decoding of the lx shell against ImageMagick: each colour layout PNG allows, compared with ImageMagick's own
// 8-bit RGBA reading of the same file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/lx_shell.hpp"

namespace lx = velmora::platform::lx;

namespace {

// The stream-buffer iterators copy raw bytes, so whitespace and zero bytes survive. A file that
// cannot be opened gives an empty vector rather than an error, which the callers then meet as a
// failed decode or a size mismatch.
std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// True means the program ran and exited normally with status 0. If execvp fails, the child leaves
// through _exit(127), so a program that cannot be started reads as a failed command and the child
// does not go on to run the tests a second time.
bool run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(LxPng, DecodesEveryColourLayoutAsImageMagickReadsIt) {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "lx-png-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(pattern.data());
  auto shell = std::make_shared<lx::LxShell>(velmora::platform::ShellConfig{}, std::vector<std::string>{});
  struct Case {
    const char* name;
    // The last element is a format prefix and is not passed by itself: it is joined to the output
    // path.
    std::vector<std::string> options;  // given to convert before the output file
  };
  // A gradient with a transparent corner, so that every channel and alpha vary.
  const std::vector<std::string> source = {"convert", "-size",    "7x5",   "gradient:#ff0000-#0000ff",
                                           "-alpha",  "set",      "-fill", "#00ff0080",
                                           "-draw",   "point 1,1"};
  const Case cases[] = {
      {"rgba8", {"-depth", "8", "PNG32:"}},
      {"rgb8", {"-alpha", "off", "-depth", "8", "PNG24:"}},
      {"rgba16", {"-depth", "16", "PNG64:"}},
      {"gray8", {"-colorspace", "gray", "-alpha", "off", "-depth", "8", "PNG8:"}},
      {"gray_alpha", {"-colorspace", "gray", "-depth", "8", "-define", "png:color-type=4", "PNG:"}},
      {"palette", {"-colors", "8", "PNG8:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = dir / (std::string(c.name) + ".png");
    auto raw = dir / (std::string(c.name) + ".rgba");
    auto argv = source;
    for (std::size_t i = 0; i + 1 < c.options.size(); ++i) argv.push_back(c.options[i]);
    // For rgb8 this ends the command with "PNG24:" directly followed by the path of rgb8.png,
    // which makes ImageMagick write that layout instead of choosing one from the extension.
    argv.push_back(c.options.back() + png.string());
    ASSERT_TRUE(run(argv));
    ASSERT_TRUE(run({"convert", png.string(), "-depth", "8", "rgba:" + raw.string()}));
    auto decoded = shell->decode_png(read_all(png));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->width, 7u);
    EXPECT_EQ(decoded->height, 5u);
    auto expected = read_all(raw);
    // The loop below indexes both buffers by the expected length, so a difference has to end the
    // test here. At 7 x 5 pixels of four bytes each, both should hold 140 bytes.
    ASSERT_EQ(decoded->rgba.size(), expected.size());
    // From 16 bits the toolkit truncates where ImageMagick rounds: one step apart at most.
    int tolerance = std::string_view(c.name) == "rgba16" ? 1 : 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      ASSERT_LE(std::abs(int{decoded->rgba[i]} - int{expected[i]}), tolerance) << "byte " << i;
  }
  std::vector<std::uint8_t> broken = read_all(dir / "rgba8.png");
  // The cuts leave half of the file, all but its final byte, and the bare 8-byte PNG signature.
  // Losing one byte damages just the checksum of the closing chunk, so the decoder must insist on
  // a complete file and not merely on complete pixels.
  for (std::size_t cut : {broken.size() / 2, broken.size() - 1, std::size_t{8}}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(shell->decode_png(std::span(broken).first(cut)));
  }
  EXPECT_FALSE(shell->decode_png(std::vector<std::uint8_t>{'n', 'o', 't'}));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
