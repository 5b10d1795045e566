/*
 * Turns the embedded bytes into the script that is injected into site pages, swapping each
 * platform placeholder for a quoted word.
 */
#include "app/page_script.hpp"

#include "embedded/PAGE_SCRIPT.hpp"

namespace velmora::app {

std::string_view page_script_source() {
  return {reinterpret_cast<const char*>(embedded::PAGE_SCRIPT), embedded::PAGE_SCRIPT_size};
}

std::string prepared_page_script() {
  static constexpr std::string_view placeholder = "__PLATFORM__";
  static constexpr std::string_view platform_word = "\"mac\"";
  const std::string_view source = page_script_source();
  std::string out;
  out.reserve(source.size());
  std::size_t from = 0;
  // A match is 12 characters and its replacement 5, so out never outgrows the space reserved.
  // Searching resumes after the match, never inside inserted text.
  for (std::size_t at = source.find(placeholder); at != std::string_view::npos; at = source.find(placeholder, from)) {
    out.append(source.substr(from, at - from));
    out.append(platform_word);
    from = at + placeholder.size();
  }
  out.append(source.substr(from));
  return out;
}

}  // namespace velmora::app
