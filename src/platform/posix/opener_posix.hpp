#pragma once
// File and URL rules of the opener and the download folder, free of any toolkit.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform::posix {

// The schemes handed to the system's default handler; anything else is refused.
bool is_openable_scheme(std::string_view scheme);

// A server-suggested download name reduced to one plain file name: the last path component, control
// characters and leading dots removed; "Dosya" when nothing usable is left.
std::string plain_file_name(std::string_view suggested);

// `folder / name`, or "stem (n).ext" with the first n from 1 that names no existing file.
std::filesystem::path unique_destination(const std::filesystem::path& folder, const std::string& name);

}  // namespace velmora::platform::posix
