/*
 * Wires the shell together and runs it. run_with registers plug-ins and hooks on the builder
 * first, then builds the application context on a separate thread, turns it into the shell's
 * configuration, builds the application and enters the event loop. Set-up itself happens later, in
 * the hook registered here. A missing context ends the process at once, while a failed build is
 * reported and returned as an exit status.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/commands.hpp"
#include "app/deep_links.hpp"
#include "app/setup.hpp"
#include "app/shell_config.hpp"
#include "app/window_close.hpp"

namespace velmora::app {

void configure_builder(platform::Builder& builder, const std::shared_ptr<DownloadDestinations>& downloads) {
  builder.register_plugin(platform::SingleInstancePlugin{on_second_instance});
  builder.register_plugin(platform::DeepLinkPlugin{});
  builder.register_plugin(platform::WindowStatePlugin{".window-state.json", platform::WindowStateFlags{}, {}});
  builder.register_plugin(platform::AutostartPlugin{platform::AutostartKind::launch_agent, {"--gizli"}, std::nullopt});
  builder.register_plugin(platform::OpenerPlugin{});
  builder.register_plugin(platform::DialogPlugin{});
  builder.register_plugin(platform::UpdaterPlugin{});
  builder.on_command(command_dispatcher);
  // The lambda holds its own shared pointer, so the download records stay alive for as long as the
  // hook does.
  builder.on_setup([downloads](const platform::AppHandle& app) { return setup_application(app, downloads); });
  builder.on_window_event(on_main_window_event);
}

namespace {
// Carries the table into the context thread and the result back; result stays empty until
// build_context returns.
struct ContextJob {
  context::PackedAssetTable table;
  std::optional<context::AppContext> result;
};

void* build_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  job->result.emplace(context::build_context(job->table));
  return nullptr;
}
}  // namespace

std::optional<context::AppContext> build_context_on_thread(context::PackedAssetTable table) {
  // The thread writes into this local object, so the function must not return before pthread_join
  // has finished.
  ContextJob job{table, std::nullopt};
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  pthread_t thread;
  // The stack size has to be in the attributes before pthread_create reads them; if it is refused,
  // no thread is started.
  const bool started = pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK) == 0 &&
                       pthread_create(&thread, &attributes, build_context_job, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started || pthread_join(thread, nullptr) != 0) return std::nullopt;
  return std::move(job.result);
}

void fatal(std::string_view message) {
  // The precision bounds the print, because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind == platform::RunEventKind::reopen) show_main_window(app);
}

int run_with(platform::Builder& builder, context::PackedAssetTable table) {
  // Lives as long as the process: the download hook keeps finding it.
  auto downloads = std::make_shared<DownloadDestinations>();
  configure_builder(builder, downloads);
  auto context = build_context_on_thread(table);
  // fatal never returns, so the context dereferenced below is present.
  if (!context) fatal("unable to create thread with 8MiB stack");
  auto app = builder.build(shell_config_from(std::make_shared<const context::AppContext>(std::move(*context))));
  if (!app) {
    std::fprintf(stderr, "uygulama başlatılamadı: %s\n", app.error().message.c_str());
    return EXIT_FAILURE;
  }
  return builder.run(*app, on_run_event);
}

}  // namespace velmora::app
