/*
 * Runs a desktop application whose windows are WebKitGTK views and whose pages call native
 * commands. The builder collects plugins and hooks, start() applies them before GTK is
 * initialised, and run() then drives the main loop until exit() quits it. Pages are answered
 * through a custom URI scheme, and their calls arrive as JSON messages that must carry a
 * per-process key before the command hook sees them. Replies may come from other threads, so they
 * are posted back to the UI thread. The window list and the event listeners each have their own
 * mutex, released before hooks or handlers run.
 */
#include "platform/gtk/gtk_shell.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/gtk/compat.hpp"
#include "platform/posix/http_updater.hpp"
#include "platform/posix/opener_posix.hpp"
#include "platform/posix/relaunch.hpp"
#include "platform/posix/runtime.hpp"
#include "platform/posix/xdg_autostart.hpp"

namespace velmora::platform::gtk {

namespace {

// Counted in bytes of the UTF-8 text, not characters. A message of exactly 1048576 bytes still
// passes, because the check refuses only larger ones.
constexpr std::size_t kMaxBridgeMessage = 1024 * 1024;
constexpr int kRestartExitCode = 2147483647;

// The kernel separates the arguments with NUL bytes, so the file is read as binary and cut at each
// one. For "app\0--x\0" (8 bytes) the cuts fall at 3 and 7, start ends at 8 and the result is
// "app", "--x". Empty arguments survive as empty strings, which keeps positions intact for a
// relaunch.
std::vector<std::string> read_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string all = bytes.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    // A last argument without a closing NUL runs to the end of the data; start then passes the
    // size and the loop ends.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Failure gives an empty string instead of an exception; current_exe() later turns that into an
// error.
std::string read_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Yields 64 lowercase hex digits from 32 random bytes; a byte 0xaf adds "a" (0xaf >> 4 is 10) and
// then "f" (0xaf & 15 is 15). Hex needs no escaping, so the bridge script can splice the key
// straight into its JSON text.
std::string random_key() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or return fewer bytes than asked for, so each round requests
    // only the remainder, starting after what has already arrived.
    auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness means no safe bridge: there is nothing sensible to run
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

// Gathers the differences of every byte rather than stopping at the first one, so the time taken
// does not tell how many leading characters matched. An early return inside the loop would lose
// that.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A JSON string is also a valid JavaScript literal, quotes and escapes included. This dump is the
// strict one and throws on text that is not UTF-8, unlike the replacing dump used for replies.
std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// Matches by suffix with the dot included, so "app.mjs" is not taken for ".js" and the table's
// order does not matter. The comparison is case-sensitive: "LOGO.PNG" falls through to the generic
// binary type.
const char* mime_for(std::string_view key) {
  static constexpr std::pair<std::string_view, const char*> table[] = {
      {".html", "text/html"},   {".htm", "text/html"},         {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},       {".gif", "image/gif"},      {".webp", "image/webp"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},
      {".txt", "text/plain"},   {".wasm", "application/wasm"}};
  for (const auto& [suffix, mime] : table)
    if (key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix) return mime;
  return "application/octet-stream";
}

// The pages are UTF-8; without a charset the engine would read text as Latin-1.
std::string content_type_for(std::string_view key) {
  std::string mime = mime_for(key);
  // SVG and the other types outside these two cases go out unchanged, while ".js" becomes
  // "text/javascript; charset=utf-8".
  if (mime.starts_with("text/") || mime == "application/json") mime += "; charset=utf-8";
  return mime;
}

// The stream takes its own reference to the body and the response takes one to the stream, so the
// caller may drop its GBytes as soon as this returns.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, const char* reason, const char* mime,
                           GBytes* body) {
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(body));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The asset key is the URL's path with a leading slash ensured, so a page address ending in
// localhost/css/site.css looks up "/css/site.css". A URL that does not parse, a missing lookup
// function and an unknown key all end in the same 404. The data pointer is a plain GtkShell
// pointer that holds no reference.
void serve_app_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto url = support::Url::parse(uri ? uri : "");
  std::string key = url ? url->pathname() : std::string();
  if (key.empty() || key.front() != '/') key.insert(0, "/");
  std::optional<std::vector<std::uint8_t>> bytes;
  if (url && shell->config().asset_lookup) bytes = shell->config().asset_lookup(key);
  if (!bytes) {
    static constexpr char not_found[] = "Not Found";
    // The array has static storage, so GBytes may point at it without copying. Subtracting one
    // leaves out the terminating NUL, giving 9 bytes.
    GBytes* body = g_bytes_new_static(not_found, sizeof not_found - 1);
    finish_scheme_request(request, 404, "Not Found", "text/plain", body);
    g_bytes_unref(body);
    return;
  }
  // Copies the asset, since the vector is gone when this function returns while WebKit may still
  // be reading the stream.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  finish_scheme_request(request, 200, "OK", content_type_for(key).c_str(), body);
  g_bytes_unref(body);
}

// The reply channel of one bridge message. The reply object belongs to the UI thread: answers and the last
// release are carried there.
class BridgeReply {
 public:
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<GtkUiThread> ui)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectPtr<JSCContext>::retain(context)),
        ui_(std::move(ui)) {}
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply() {
    // Taken into a local because the posted task runs after this object has been destroyed and
    // must not touch its members.
    auto* reply = reply_;
    if (ui_->is_ui_thread()) {
      webkit_script_message_reply_unref(reply);
      return;
    }
    // After the loop has ended the web view is gone too; the reference then goes with the process.
    (void)ui_->post([reply, context = std::move(context_)] { webkit_script_message_reply_unref(reply); });
  }

  // UI thread only.
  void send(const Result<nlohmann::json>& answer) {
    if (answer) {
      // Invalid UTF-8 in an answer is replaced instead of throwing. The page receives JSON text,
      // not a JavaScript object, and the bridge script parses it: an answer of null travels as the
      // four characters "null" and resolves to null.
      std::string text = answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text.c_str()));
      webkit_script_message_reply_return_value(reply_, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.error().message.c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
  std::shared_ptr<GtkUiThread> ui_;
};

// Command code may answer from any thread. On the UI thread the reply is sent at once; elsewhere
// the task holds the shared reply until it has run. If the loop has already ended the post is
// refused and the answer is dropped.
void answer_on_ui(const std::shared_ptr<BridgeReply>& reply, const std::shared_ptr<GtkUiThread>& ui,
                  Result<nlohmann::json> answer) {
  if (ui->is_ui_thread()) {
    reply->send(answer);
    return;
  }
  (void)ui->post([reply, answer = std::move(answer)] { reply->send(answer); });
}

// State of one download, shared by its three signal handlers and owned by the WebKitDownload
// object. The window is held weakly, so a long download does not keep a closed window alive.
struct DownloadTrack {
  std::weak_ptr<GtkWebWindow> window;
  support::Url url;
  bool failed = false;
  bool reported = false;
};

// Falls back to "Downloads" in the home directory when the desktop defines no download folder. A
// failure to create the folder is not reported here; the path is returned regardless.
std::filesystem::path downloads_folder() {
  const char* special = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path folder =
      special ? std::filesystem::path(special) : std::filesystem::path(g_get_home_dir()) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

// Returning TRUE tells WebKit the signal has been dealt with, in the refused case as well. If the
// window has gone or has no download hook, the download is allowed and keeps the proposed
// destination.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  auto window = track->window.lock();
  auto name = posix::plain_file_name(suggested ? suggested : "");
  DownloadEvent event = DownloadRequested{track->url, posix::unique_destination(downloads_folder(), name)};
  bool allowed = window && window->hooks().on_download ? window->hooks().on_download(window, event) : true;
  if (!allowed) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The path is read back from the event after the hook has run, not from a separate copy, so the
  // event holds the final word on the destination.
  compat::set_download_destination(download, std::get<DownloadRequested>(event).destination);
  return TRUE;
}

// Only records the failure. WebKit emits "finished" after "failed" too, and the finished handler
// does the reporting, so the window's hook hears of the end once.
void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadTrack*>(data)->failed = true; }

// Covers success, failure and cancellation alike; the failed flag decides which outcome the event
// carries. Nothing is reported once the window has gone.
void on_download_finished(WebKitDownload*, gpointer data) {
  auto* track = static_cast<DownloadTrack*>(data);
  if (track->reported) return;
  track->reported = true;
  auto window = track->window.lock();
  if (!window || !window->hooks().on_download) return;
  DownloadEvent event = DownloadFinished{track->url, std::nullopt, !track->failed};
  (void)window->hooks().on_download(window, event);
}

}  // namespace

// --- UI thread --------------------------------------------------------------------------------------

bool GtkUiThread::post(std::function<void()> task) {
  // Once the loop is marked as ended nothing would run the task, so it is refused and the caller
  // must cope with false.
  if (ended_) return false;
  using Task = std::function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        // The task runs once. Its heap copy is freed by the destroy callback, not here. A caller
        // that already owns the main context, such as code inside a loop callback, has the task
        // run before post() returns.
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
  return true;
}

// --- bridge script ----------------------------------------------------------------------------------

std::string bridge_script(const std::string& handler_name, const std::string& key) {
  // The key lives only in this closure; the message text is put together by concatenation so that no
  // page-replaceable toJSON or stringify sees it. Every call's promise settles: a refused post, a reply that
  // does not parse and a native rejection all reject.
  return "(function () {\n"
         "  'use strict';\n"
         "  var handlers = window.webkit && window.webkit.messageHandlers;\n"
         "  var handler = handlers && handlers[" +
         js_string(handler_name) +
         "];\n"
         "  if (!handler) return;\n"
         "  var post = handler.postMessage.bind(handler);\n"
         "  var key = " +
         js_string(key) +
         ";\n"
         "  var stringify = JSON.stringify, parse = JSON.parse, Prom = Promise, Str = String;\n"
         "  var text = function (e) { return e && typeof e.message === 'string' ? e.message : Str(e); };\n"
         "  function invoke(cmd, args) {\n"
         "    return new Prom(function (resolve, reject) {\n"
         "      var message;\n"
         "      try {\n"
         "        var argsText = args === undefined ? '{}' : stringify(args);\n"
         "        if (typeof argsText !== 'string') argsText = 'null';\n"
         "        message = '{\"key\":\"' + key + '\",\"cmd\":' + stringify(Str(cmd)) + ',\"args\":' + argsText + "
         "'}';\n"
         "      } catch (e) { reject(text(e)); return; }\n"
         "      var sent;\n"
         "      try { sent = post(message); } catch (e) { reject(text(e)); return; }\n"
         "      Prom.resolve(sent).then(function (reply) {\n"
         "        try { resolve(typeof reply === 'string' ? parse(reply) : null); } catch (e) { reject(text(e)); }\n"
         "      }, function (e) { reject(text(e)); });\n"
         "    });\n"
         "  }\n"
         "  Object.defineProperty(window, '__velmoraBridge', {\n"
         "    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false\n"
         "  });\n"
         "})();\n";
}

// --- the shell --------------------------------------------------------------------------------------

GtkShell::GtkShell(ShellConfig config)
    : config_(std::move(config)),
      ui_(std::make_shared<GtkUiThread>()),
      args_(read_process_args()),
      exe_(read_exe()),
      runtime_(std::make_unique<posix::ThreadPoolRuntime>()),
      menus_(*this),
      opener_(*this),
      autostart_(std::make_unique<DisabledAutostart>()),
      deep_links_(std::make_unique<ArgsDeepLinks>(std::vector<std::string>{})),
      dialogs_(*this),
      notifications_(std::make_shared<DbusNotifications>(*this)) {}

// The loop exists only if run() was called; after a failed start() the pointer is still null.
GtkShell::~GtkShell() {
  if (loop_) g_main_loop_unref(loop_);
}

// The shell must already be owned by a shared_ptr, because the second-instance callback needs
// shared_from_this(). Plugins are handled in the order they were registered and before GTK is
// initialised, so a process that merely forwards its arguments never opens the display.
Status GtkShell::start(std::vector<PluginSpec> plugins, CommandHook command_hook,
                       std::vector<WindowEventHook> window_hooks) {
  command_hook_ = std::move(command_hook);
  window_hooks_ = std::move(window_hooks);
  for (auto& plugin : plugins) {
    if (auto* single = std::get_if<SingleInstancePlugin>(&plugin)) {
      std::error_code ec;
      // With the error code form an unreadable working directory gives an empty string rather than
      // an exception.
      auto cwd = std::filesystem::current_path(ec).string();
      auto acquired = posix::SingleInstance::acquire(config_.identifier, args_, cwd);
      if (!acquired) {
        // A failure here is logged and startup goes on without the single-instance guard.
        std::fprintf(stderr, "single instance: %s\n", acquired.error().message.c_str());
        continue;
      }
      if (acquired->first == posix::SingleInstance::Outcome::forwarded) {
        // The running instance has the arguments. Nothing of this process is worth tearing down, and the
        // run-time threads already started must not meet static destructors.
        std::fflush(nullptr);
        _exit(0);
      }
      if (acquired->first == posix::SingleInstance::Outcome::primary) {
        instance_ = std::move(acquired->second);
        // The shell owns instance_, and instance_ keeps this callback. A strong pointer in the
        // capture would form a cycle and the shell would never be freed.
        std::weak_ptr<GtkShell> weak = shared_from_this();
        instance_->start_listening(
            [weak, hook = single->on_second_instance](std::vector<std::string> args, std::string folder) {
              auto shell = weak.lock();
              if (shell && hook) hook(AppHandle(shell), std::move(args), std::move(folder));
            });
      }
    } else if (std::holds_alternative<DeepLinkPlugin>(plugin)) {
      // The schemes come from plugins["deep-link"]["desktop"]["schemes"]. Each level is checked
      // for its type, so a differently shaped block leaves the list empty and the default below
      // applies; entries that are not strings are skipped.
      std::vector<std::string> schemes;
      auto block = config_.plugins.find("deep-link");
      if (block != config_.plugins.end() && block->second.is_object()) {
        auto desktop = block->second.find("desktop");
        if (desktop != block->second.end() && desktop->is_object()) {
          auto list = desktop->find("schemes");
          if (list != desktop->end() && list->is_array())
            for (const auto& scheme : *list)
              if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
        }
      }
      if (schemes.empty()) schemes.emplace_back("velmoracampus-desktop");
      std::vector<std::string> links;
      // Starts at 1 to pass over the program name. The colon is part of the match: with scheme
      // "foo", "foo:open" is a link and "foobar:open" is not.
      for (std::size_t i = 1; i < args_.size(); ++i)
        for (const auto& scheme : schemes)
          if (args_[i].starts_with(scheme + ":")) {
            links.push_back(args_[i]);
            // Stops at the first matching scheme, so a scheme listed twice does not add the same
            // link twice.
            break;
          }
      deep_links_ = std::make_unique<ArgsDeepLinks>(std::move(links));
    } else if (auto* state = std::get_if<WindowStatePlugin>(&plugin)) {
      window_state_ = *state;
      // Without a configuration directory window_state_file_ stays empty, which later makes
      // save_window_states() do nothing.
      if (auto dir = app_config_dir()) {
        window_state_file_ = *dir / state->filename;
        saved_states_ = posix::load_window_states(window_state_file_);
      }
    } else if (auto* autostart = std::get_if<AutostartPlugin>(&plugin)) {
      auto home = posix::xdg_config_home();
      // If no configuration home is found, the DisabledAutostart set by the constructor stays in
      // place.
      if (home) {
        autostart_ = std::make_unique<posix::XdgAutostart>(*home / "autostart" / "velmora-deveri.desktop",
                                                           autostart->app_name.value_or(config_.product_name), exe_,
                                                           autostart->args);
      }
    }
  }
  // Unlike gtk_init, the checking form reports a missing display instead of ending the process, so
  // build() can hand the error to its caller.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display", ErrorCode::unavailable);
  accelerators_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  // No session bus is not an error for startup: the pointer is then null, and session_bus() hands
  // it out as it is.
  bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Drawn once per process and before the script is built, because the script embeds it. Every
  // window gets the same script, and on_bridge_message() compares against this same value.
  bridge_key_ = random_key();
  bridge_script_ = bridge_script(kBridgeHandler, bridge_key_);
  return {};
}

// Built on first use and then shared by all windows, so scheme handler, storage folders and
// download signal are set up once. The handlers receive a plain pointer to this shell.
WebKitWebContext* GtkShell::web_context() {
  if (context_) return context_.get();
  auto data_dir = std::filesystem::path(g_get_user_data_dir()) / config_.identifier;
  auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / config_.identifier;
  context_ = compat::new_persistent_context(data_dir.string(), cache_dir.string());
  auto* context = context_.get();
  // The web process sandbox stays on. VELMORA_TEST_NO_SANDBOX=1 turns it off for test runs as root only, for
  // containers where bubblewrap cannot make its namespaces (on our build machines it starts even as root).
  const char* no_sandbox = std::getenv("VELMORA_TEST_NO_SANDBOX");
  // Both conditions must hold to turn the sandbox off: the variable alone, or root alone, leaves
  // it on.
  bool sandbox = !(no_sandbox && std::string_view(no_sandbox) == "1" && geteuid() == 0);
  // Has to be set before the context starts its first web process.
  webkit_web_context_set_sandbox_enabled(context, sandbox ? TRUE : FALSE);
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app_page, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the application's scheme like https for mixed-content checks; the next call
  // permits CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer self) {
                     static_cast<GtkShell*>(self)->on_download_started(download);
                   }),
                   this);
  return context;
}

// A download can start without a web view, in which case there is no window to find. Otherwise the
// tracking record is attached to the download and three signals share it.
void GtkShell::on_download_started(WebKitDownload* download) {
  auto* view = webkit_download_get_web_view(download);
  auto window = view ? window_of(view) : nullptr;
  auto* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto url = support::Url::parse(uri ? uri : "");
  if (!window || !url) {
    // Nobody to ask where it goes: refuse rather than let the engine pick a place.
    webkit_download_cancel(download);
    return;
  }
  auto* track = new DownloadTrack{window, *url};
  // The record is deleted together with the download object, so the pointer given to the handlers
  // below stays valid for as long as they can be called.
  g_object_set_data_full(G_OBJECT(download), "velmora-download", track,
                         [](gpointer data) { delete static_cast<DownloadTrack*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
}

// Checks run from cheap to costly: type, size, JSON shape, key, command name, arguments, then the
// access check. Each failure rejects the page's promise and returns before the command hook is
// reached. The reply is shared because the command may answer long after this function has
// returned.
void GtkShell::on_bridge_message(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  auto reply = std::make_shared<BridgeReply>(raw_reply, jsc_value_get_context(message), ui_);
  auto refuse = [&](const std::string& why) { reply->send(fail(why)); };
  if (!jsc_value_is_string(message)) return refuse("malformed bridge message");
  GCharPtr raw(jsc_value_to_string(message));
  std::string_view text = raw ? std::string_view(raw.get()) : std::string_view();
  if (text.size() > kMaxBridgeMessage) return refuse("bridge message too large");
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // tests.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return refuse("malformed bridge message");
  auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() || !same_key(key->get_ref<const std::string&>(), bridge_key_))
    return refuse("bridge message refused");
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return refuse("malformed bridge message");
  // Missing and null arguments both become an empty object. The page script sends null when its
  // value has no JSON form, such as a function; an array or a number is refused.
  nlohmann::json args = nlohmann::json::object();
  if (auto found = parsed.find("args"); found != parsed.end() && !found->is_null()) {
    if (!found->is_object()) return refuse("command arguments must be an object");
    args = std::move(*found);
  }
  std::string name = cmd->get<std::string>();

  // The caller's origin is read from the top page on every call, never from the message.
  const char* uri = webkit_web_view_get_uri(view);
  auto page = support::Url::parse(uri ? uri : "");
  CallerOrigin origin;
  origin.app_page = page && page->scheme() == kAppScheme;
  // For a foreign page the access check gets the parsed address, or the raw text when it does not
  // parse.
  if (!origin.app_page) origin.url = page ? page->href() : std::string(uri ? uri : "");
  auto window = window_of(view);
  std::string label = window ? window->label() : std::string();
  if (config_.access_check) {
    auto allowed = config_.access_check(CommandCall{name, origin, label, label});
    if (!allowed) return refuse(allowed.error().message);
  }
  auto ui = ui_;
  // Keeps the reply and the UI thread object alive for as long as the command holds the responder,
  // without holding on to the shell.
  auto responder = std::make_shared<Responder>(
      [reply, ui](Result<nlohmann::json> answer) { answer_on_ui(reply, ui, std::move(answer)); });
  CommandRequest request{name, std::move(args), window, label, responder};
  bool handled = command_hook_ ? command_hook_(handle(), request) : false;
  // A hook that returns true may answer later. If it returns false without having answered, the
  // call is rejected here, since otherwise the page's promise would stay pending.
  if (!handled && !responder->answered()) responder->reject("command " + name + " not found");
}

// Takes windows_mutex_, so it must not be called with that lock held. Gives null when no window
// has the label.
WindowRef GtkShell::get_window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& window : windows_)
    if (window->label() == label) return window;
  return nullptr;
}

// Matches by view pointer, which is how WebKit callbacks get back to the window they concern.
std::shared_ptr<GtkWebWindow> GtkShell::window_of(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& window : windows_)
    if (window->web_view() == view) return window;
  return nullptr;
}

// Returns a copy, so callers can walk the list without the lock while windows are added or
// removed.
std::vector<std::shared_ptr<GtkWebWindow>> GtkShell::windows() {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

// The order matters: the URL is resolved before anything is created, so a bad one leaves no trace;
// then the window is listed, built, given its saved state, navigated and only then shown.
Result<WindowRef> GtkShell::create_window(WindowSpec spec) {
  if (!is_main_thread()) return fail("windows are created on the main thread", ErrorCode::wrong_thread);
  if (get_window(spec.label)) return fail("a window labelled " + spec.label + " exists", ErrorCode::invalid_input);
  std::optional<support::Url> first_url;
  if (auto* page = std::get_if<AppPageUrl>(&spec.url)) {
    auto base = support::Url::parse(app_pages().origin);
    // A relative page is resolved against the application's origin, so "settings.html" becomes the
    // path "/settings.html" there.
    if (base) first_url = support::Url::parse(page->relative, &*base);
  } else {
    first_url = std::get<support::Url>(spec.url);
  }
  if (!first_url) return fail("the window's URL does not parse", ErrorCode::invalid_input);

  auto window = std::make_shared<GtkWebWindow>(spec.label, ui_, *this, spec.hooks);
  {
    std::lock_guard lock(windows_mutex_);
    // The label check above takes the lock separately. No other window can slip in between,
    // because creation is confined to the main thread.
    windows_.push_back(window);
  }
  window->build(spec, web_context(), bridge_script_);

  bool show = spec.visible, focus = false;
  if (window_state_ && std::find(window_state_->excluded_windows.begin(), window_state_->excluded_windows.end(),
                                 spec.label) == window_state_->excluded_windows.end()) {
    const auto& flags = window_state_->flags;
    auto saved = saved_states_.find(spec.label);
    if (saved != saved_states_.end()) {
      auto state = saved->second;
      auto current = window->current_state();
      // A property whose flag is off keeps what the window has now: saved 1200x800 against a
      // current 900x600 gives 900x600. Maximized and fullscreen are instead forced to false.
      if (!flags.size) state.width = current.width, state.height = current.height;
      if (!flags.maximized) state.maximized = false;
      if (!flags.fullscreen) state.fullscreen = false;
      if (!flags.decorations) state.decorated = current.decorated;
      std::vector<posix::MonitorRect> monitors;
      auto* display = gdk_display_get_default();
      for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        monitors.push_back({area.x, area.y, area.width, area.height});
      }
      // The position counts only if the flag is set and the saved place is visible on the monitors
      // connected now, so a screen unplugged since the last run does not hide the window.
      window->apply_saved_state(state, flags.position && posix::position_is_visible(state, monitors));
      // Can only turn showing on. A window whose spec says visible is shown even if it was saved
      // as hidden.
      if (flags.visible && state.visible) show = focus = true;
    } else {
      // First time for this label: the state as built becomes the record, and with the visible
      // flag set the window is shown whatever its spec says.
      saved_states_[spec.label] = window->current_state();
      if (flags.visible) show = focus = true;
    }
  }
  (void)window->navigate(*first_url);
  if (show) (void)window->show();
  if (focus) (void)window->set_focus();
  return window;
}

void GtkShell::report_window_event(const std::shared_ptr<GtkWebWindow>& window, WindowEventKind kind) {
  WindowRef ref = window;
  for (const auto& hook : window_hooks_)
    if (hook) hook(ref, WindowEvent{kind, nullptr});
}

// All hooks are asked, even after one has prevented the close. A hook may also destroy the window
// itself, hence the second test before going on.
void GtkShell::window_close_requested(const std::shared_ptr<GtkWebWindow>& window) {
  CloseRequest request;
  WindowRef ref = window;
  for (const auto& hook : window_hooks_)
    if (hook) hook(ref, WindowEvent{WindowEventKind::close_requested, &request});
  if (request.prevented() || window->destroyed()) return;
  // Must come before destroy(), while the window can still report its state; save_window_states()
  // later sees only windows that are still listed.
  if (window_state_) saved_states_[window->label()] = window->current_state();
  window->destroy();
  bool none_left;
  {
    // The lock ends with this block, before the destroyed event goes out, because a hook that
    // calls get_window() would otherwise wait on a mutex its own thread holds.
    std::lock_guard lock(windows_mutex_);
    std::erase(windows_, window);
    none_left = windows_.empty();
  }
  report_window_event(window, WindowEventKind::destroyed);
  // This is the member exit(), which ends the loop, not the C library function. It comes after the
  // hooks have heard of the destroyed window.
  if (none_left) exit(0);
}

// Each window gets a menu bar of its own, since a GTK widget can have only one parent; the
// accelerator group is shared.
void GtkShell::install_menu_bars() {
  for (const auto& window : windows()) window->install_menu_bar(menus_.make_menu_bar(accelerators_.get()));
}

// On the main thread the task has finished when this returns; from other threads it is only
// queued. False means the loop has ended and the task will not run.
bool GtkShell::run_on_main_thread(std::function<void()> task) {
  if (is_main_thread()) {
    task();
    return true;
  }
  return ui_->post(std::move(task));
}

// The first call wins: after exit(0), a later exit(3) changes nothing and the code stays 0. On the
// main thread the exit_requested hook runs inside this call.
void GtkShell::exit(int code) {
  if (exiting_.exchange(true)) return;
  exit_code_ = code;
  // Keeps the shell alive until the queued task has run, even if the caller lets go of its handle.
  auto self = shared_from_this();
  bool posted = run_on_main_thread([self] {
    if (self->on_run_event_) self->on_run_event_(self->handle(), RunEvent{RunEventKind::exit_requested, false});
    if (self->loop_) g_main_loop_quit(self->loop_);
  });
  if (!posted && loop_) g_main_loop_quit(loop_);
}

void GtkShell::restart() {
  // Set before exit(), because quitting the loop lets run() continue on the main thread and read
  // this flag.
  restart_ = true;
  exit(kRestartExitCode);
  // On the main thread run() cannot continue while this call is on its stack, so the relaunch is
  // done from here.
  if (is_main_thread()) relaunch_now();
  for (;;) pause();  // the main thread relaunches the process; this thread only waits for that
}

void GtkShell::save_window_states() {
  if (!window_state_ || window_state_file_.empty()) return;
  // Refreshes the open windows only; those closed earlier keep the state recorded when they
  // closed. A failed write is logged and does not hold up the exit.
  for (const auto& window : windows()) saved_states_[window->label()] = window->current_state();
  if (auto saved = posix::save_window_states(window_state_file_, saved_states_); !saved)
    std::fprintf(stderr, "window state: %s\n", saved.error().message.c_str());
}

// Called from run() after the loop has ended, or straight from restart() while the loop is still
// on the stack. The second case is why posting is stopped and the states are saved here as well.
void GtkShell::relaunch_now() {
  ui_->mark_ended();
  save_window_states();
  instance_.reset();  // the new process must find the socket free, not answered by nobody
  posix::relaunch(exe_, args_);
}

// Blocks until the loop quits, then returns the exit code. The setup hook runs as a task inside
// the loop and the ready event follows it, so both can count on a running main loop.
int GtkShell::run(StartupHook setup, RunEventHook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  struct Start {
    GtkShell* shell;
    StartupHook setup;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        auto* shell = start->shell;
        if (start->setup) {
          auto status = start->setup(shell->handle());
          if (!status) {
            std::fprintf(stderr, "Failed to setup app: %s\n", status.error().message.c_str());
            shell->exit_code_ = 1;
            // Makes later exit() calls do nothing, so the code stays 1 and no exit_requested event
            // is sent. The ready event is skipped too, but the final exit event is still
            // delivered.
            shell->exiting_ = true;
            g_main_loop_quit(shell->loop_);
            return G_SOURCE_REMOVE;
          }
        }
        if (shell->on_run_event_) shell->on_run_event_(shell->handle(), RunEvent{RunEventKind::ready, false});
        return G_SOURCE_REMOVE;
      },
      new Start{this, std::move(setup)}, [](gpointer data) { delete static_cast<Start*>(data); });
  g_main_loop_run(loop_);
  // From here on other threads get false from post() instead of queueing work that no loop would
  // run. The states are saved before the exit event is sent.
  ui_->mark_ended();
  save_window_states();
  if (on_run_event_) on_run_event_(handle(), RunEvent{RunEventKind::exit, false});
  if (restart_) relaunch_now();
  instance_.reset();
  return exit_code_;
}

Result<std::filesystem::path> GtkShell::app_config_dir() {
  auto home = posix::xdg_config_home();
  if (!home) return std::unexpected(home.error());
  return *home / config_.identifier;
}

AppPages GtkShell::app_pages() const { return {kAppScheme, std::nullopt, std::string(kAppScheme) + "://localhost/"}; }

std::uint64_t GtkShell::listen(std::string event, std::function<void(const std::string&)> handler) {
  std::lock_guard lock(events_mutex_);
  // One counter serves all event names, so an id is unique across them and not just within one
  // event.
  auto id = next_listener_++;
  listeners_.emplace(std::move(event), std::make_pair(id, std::move(handler)));
  return id;
}

// Handlers are copied under the lock and called after it is released, so a handler may itself call
// listen() or emit(). They run on the caller's thread, and a listener added meanwhile does not get
// this event.
void GtkShell::emit(const std::string& event, const std::string& payload) {
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard lock(events_mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) handlers.push_back(it->second.second);
  }
  for (const auto& handler : handlers)
    if (handler) handler(payload);
}

Result<std::unique_ptr<Updater>> GtkShell::make_updater() {
  auto bundle = posix::installed_bundle_dir(exe_);
  if (!bundle) return std::unexpected(bundle.error());
  auto block = config_.plugins.find("updater");
  // Without an "updater" block an empty object is passed on, leaving it to make_http_updater to
  // judge the missing settings.
  nlohmann::json updater = block == config_.plugins.end() ? nlohmann::json::object() : block->second;
  return posix::make_http_updater(updater, config_.version, *bundle);
}

Result<std::string> GtkShell::current_exe() const {
  if (exe_.empty()) return fail("cannot read /proc/self/exe", ErrorCode::unavailable);
  return exe_;
}

GObjectPtr<GDBusConnection> GtkShell::session_bus() { return bus_; }

// Created at the first request and remembered, so later calls return the same path without
// touching the disk. Errors in creating the folder or setting its permissions are not reported.
const std::string& GtkShell::tray_icon_dir() {
  if (tray_icon_dir_.empty()) {
    const char* runtime = g_get_user_runtime_dir();
    auto dir = std::filesystem::path(runtime ? runtime : g_get_user_cache_dir()) / config_.identifier;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Limits the folder to its owner, whatever the umask allowed when it was created.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    tray_icon_dir_ = dir.string();
  }
  return tray_icon_dir_;
}

// --- the builder ------------------------------------------------------------------------------------

namespace {

// Holds what the application registers until build() passes it to the shell. The setup hook alone
// waits longer, since it is needed only in run().
class GtkBuilder final : public Builder {
 public:
  void register_plugin(PluginSpec plugin) override { plugins_.push_back(std::move(plugin)); }
  void on_command(CommandHook hook) override { command_ = std::move(hook); }
  void on_setup(StartupHook hook) override { setup_ = std::move(hook); }
  void on_window_event(WindowEventHook hook) override { window_hooks_.push_back(std::move(hook)); }

  Result<AppHandle> build(ShellConfig config) override {
    auto shell = std::make_shared<GtkShell>(std::move(config));
    // The plugin list is moved out, so a second build() would start without plugins; the hooks are
    // copied and remain.
    if (auto started = shell->start(std::move(plugins_), command_, window_hooks_); !started)
      return std::unexpected(started.error());
    return AppHandle(shell);
  }

  int run(AppHandle app, RunEventHook on_run_event) override {
    // An empty handle, or one whose shell is of another type, ends with code 1 without starting a
    // loop.
    auto* shell = app ? dynamic_cast<GtkShell*>(&app.shell()) : nullptr;
    if (!shell) return 1;
    return shell->run(std::move(setup_), std::move(on_run_event));
  }

 private:
  std::vector<PluginSpec> plugins_;
  CommandHook command_;
  StartupHook setup_;
  std::vector<WindowEventHook> window_hooks_;
};

}  // namespace
}  // namespace velmora::platform::gtk

namespace velmora::platform {
std::unique_ptr<Builder> make_builder() { return std::make_unique<gtk::GtkBuilder>(); }
}  // namespace velmora::platform
