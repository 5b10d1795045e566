#pragma once
// The script injected into the main frame of every site page.
#include <string>
#include <string_view>

namespace velmora::app {

// The embedded script as built, with its platform placeholder still in place.
std::string_view page_script_source();
// The script ready to install: every "__PLATFORM__" replaced by the string literal "mac".
std::string prepared_page_script();

}  // namespace velmora::app
