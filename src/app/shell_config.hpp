#pragma once
// The application context as the shell takes it.
#include <memory>

#include "context/context.hpp"
#include "platform/shell.hpp"

namespace velmora::app {

// The shell's configuration; its asset lookup and access check keep the context alive.
platform::ShellConfig shell_config_from(std::shared_ptr<const context::AppContext> context);

}  // namespace velmora::app
