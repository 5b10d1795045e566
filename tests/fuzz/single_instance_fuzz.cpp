// A later start's message reaches the running instance over a socket any process of the user may write to.
// Decoding takes any bytes; a decoded message whose folder has no NUL encodes back to the same bytes; and
// arguments and a folder taken from the input survive an encode and decode as their lossy UTF-8 forms.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/single_instance.hpp"
#include "support/text.hpp"

namespace {

using velmora::platform::posix::SingleInstance;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\ninput (%zu bytes): %.*s\n", what, input.size(), static_cast<int>(input.size()),
               input.data());
  std::abort();
}

void check_decode(std::string_view input) {
  const auto message = SingleInstance::decode_message(input);
  if (!message) return;
  if (message->args.empty()) fail("decoded message has no arguments", input);
  // The folder runs to the first NUL pair, so bytes no encoder makes ("a\0b\0\0prog") give one holding a NUL,
  // which no encoding reproduces.
  if (message->cwd.find('\0') != std::string::npos) return;
  const auto again = SingleInstance::encode_message(message->args, message->cwd);
  if (!again || *again != input) fail("decoded message does not encode to its bytes", input);
}

// Folder up to the first 0x01 byte, then arguments separated by 0x01 bytes.
void check_round_trip(std::string_view input) {
  const std::size_t cut = input.find('\x01');
  if (cut == std::string_view::npos) return;
  const std::string cwd(input.substr(0, cut));
  std::vector<std::string> args;
  for (std::size_t start = cut + 1;;) {
    const std::size_t next = input.find('\x01', start);
    args.emplace_back(input.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  const auto encoded = SingleInstance::encode_message(args, cwd);
  bool has_nul = cwd.find('\0') != std::string::npos;
  for (const auto& arg : args) has_nul = has_nul || arg.find('\0') != std::string::npos;
  if (encoded.has_value() == has_nul) fail("encode accepts a NUL or refuses a message without one", input);
  if (!encoded) return;
  if (!velmora::support::is_valid_utf8(*encoded)) fail("encoded message is not UTF-8", input);
  const auto decoded = SingleInstance::decode_message(*encoded);
  // A lone empty argument frames the same as no argument at all, which decoding refuses.
  if (args.size() == 1 && args.front().empty()) {
    if (decoded) fail("a lone empty argument decoded", input);
    return;
  }
  if (!decoded) fail("encoded message does not decode", input);
  if (decoded->cwd != velmora::support::decode_utf8_lossy(cwd)) fail("folder changed in the round trip", input);
  if (decoded->args.size() != args.size()) fail("argument count changed in the round trip", input);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (decoded->args[i] != velmora::support::decode_utf8_lossy(args[i])) fail("argument changed in the round trip", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decode(input);
  check_round_trip(input);
  return 0;
}
