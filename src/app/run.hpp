#pragma once
// Start-up: the shell's plug-ins and hooks, the application context, the event loop.
#include <memory>
#include <optional>
#include <string_view>

#include "app/downloads.hpp"
#include "context/context.hpp"
#include "platform/shell.hpp"

namespace velmora::app {

inline constexpr std::size_t CONTEXT_THREAD_STACK = 8388608;  // 8 MiB

// The seven plug-ins in their order, then the command, set-up and window-event hooks.
void configure_builder(platform::Builder& builder, const std::shared_ptr<DownloadDestinations>& downloads);

// Runs build_context on a thread of its own with an 8 MiB stack and waits for it; none when no such thread
// could be started.
std::optional<context::AppContext> build_context_on_thread(context::PackedAssetTable table);

// Ends the process after one line on standard error.
[[noreturn]] void fatal(std::string_view message);

// The run events: a reopen brings window `main` forward; everything else passes.
void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

// Everything run_application does between making the builder and ending the process; returns the exit status.
int run_with(platform::Builder& builder, context::PackedAssetTable table);

// The process entry's only call; never returns.
[[noreturn]] void run_application();

}  // namespace velmora::app
