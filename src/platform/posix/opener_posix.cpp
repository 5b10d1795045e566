#include "platform/posix/opener_posix.hpp"

#include <system_error>

#include "support/text.hpp"

namespace velmora::platform::posix {

bool is_openable_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::string plain_file_name(std::string_view suggested) {
  // Both separators count: a name made on another system may use either.
  auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (char c : support::decode_utf8_lossy(suggested)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name += c;
  }
  // Leading dots would make the file hidden, or name the folder itself ("." and "..").
  auto first = name.find_first_not_of('.');
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
  if (name.find_first_not_of(' ') == std::string::npos) return "Dosya";
  // Keep the name within the usual 255-byte limit of a file name, cutting at a character boundary.
  if (name.size() > 255) {
    std::size_t end = 255;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  return name;
}

std::filesystem::path unique_destination(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  auto candidate = folder / name;
  if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  std::filesystem::path plain(name);
  std::string stem = plain.stem().string(), extension = plain.extension().string();
  for (unsigned n = 1;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, ec))) return candidate;
  }
}

}  // namespace velmora::platform::posix
