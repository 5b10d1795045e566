// Dialogs, the opener, launch at login and notifications over org.freedesktop.Notifications.
#include <cstdio>
#include <thread>

#include "platform/gtk/lx_shell.hpp"

namespace velmora::platform::lx {

// --- dialogs ----------------------------------------------------------------------------------------

namespace {

// Belongs to the dialog's "response" connection, whose destroy notifier deletes it, so it lasts as
// long as the handler can be called.
struct DialogState {
  std::string ok_label;
  std::optional<std::string> cancel_label;
  std::function<void(DialogAnswer)> on_answer;
};

// Must run on the main thread, since it calls GTK directly. It returns once the dialog is on
// screen; the answer comes later through the "response" handler.
void show_dialog_now(LxShell& shell, const MessageDialogSpec& spec, std::function<void(DialogAnswer)> on_answer) {
  GtkMessageType type = spec.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                        : spec.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                                                         : GTK_MESSAGE_INFO;
  // The main window becomes the parent only while it is visible. When it is hidden or absent, the
  // dialog stands alone.
  GtkWindow* parent = nullptr;
  if (auto main = std::dynamic_pointer_cast<LxWindow>(shell.get_window("main")))
    if (gtk_widget_get_visible(GTK_WIDGET(main->gtk_window()))) parent = main->gtk_window();
  // Texts go in as arguments of "%s", so a percent sign in a title or message is not read as a
  // format directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s", spec.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  // Not modal, so the application's other windows stay usable while the question is open.
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  // With no labels in the spec there is a single "Ok" button. A cancel button exists only when the
  // spec names one.
  auto* state = new DialogState{spec.ok_label.value_or("Ok"), spec.cancel_label, std::move(on_answer)};
  if (state->cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), state->cancel_label->c_str(), GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), state->ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  g_signal_connect_data(
      dialog, "response", as_callback(+[](GtkDialog* d, gint response, gpointer data) {
        auto* s = static_cast<DialogState*>(data);
        // A button press is reported as custom with that button's label, even for the cancel
        // button. Only closing the dialog another way, such as Escape, gives kind cancel with an
        // empty text. With labels "Sil" and "Vazgeç", pressing the second yields custom and
        // "Vazgeç".
        DialogAnswer answer;
        if (response == GTK_RESPONSE_ACCEPT)
          answer = DialogAnswer{DialogAnswer::Kind::custom, s->ok_label};
        else if (response == GTK_RESPONSE_REJECT && s->cancel_label)
          answer = DialogAnswer{DialogAnswer::Kind::custom, *s->cancel_label};
        else
          answer = DialogAnswer{DialogAnswer::Kind::cancel, {}};
        // The callback is moved out before the dialog is destroyed, because destroying it drops
        // the connection that owns the state. The empty function left behind means a second
        // response could not answer twice.
        auto callback = std::exchange(s->on_answer, nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        // The answer runs on a thread of its own: it may block, or restart the application and sleep.
        if (callback) std::thread([callback = std::move(callback), answer] { callback(answer); }).detach();
      }),
      state, [](gpointer data, GClosure*) { delete static_cast<DialogState*>(data); }, GConnectFlags{});
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Can be called from any thread. Success means the dialog was shown or queued, not answered. If
// queueing fails, on_answer is not called and the returned error is the only report.
Status LxDialogs::show(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) {
  if (shell_.is_main_thread()) {
    show_dialog_now(shell_, spec, std::move(on_answer));
    return {};
  }
  // The queued task holds a shared pointer, so the shell still exists when the loop reaches it.
  auto shell = shell_.shared_from_this();
  if (!shell_.ui()->post([shell, spec = std::move(spec), on_answer = std::move(on_answer)]() mutable {
        show_dialog_now(*shell, spec, std::move(on_answer));
      }))
    return fail("the event loop has ended", ErrorCode::unavailable);
  return {};
}

// --- opener -----------------------------------------------------------------------------------------

Status LxOpener::open_url(const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return fail("not a URL: " + url, ErrorCode::invalid_input);
  const auto& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel")
    return fail("the scheme " + scheme + " is not opened", ErrorCode::invalid_input);
  std::string href = parsed->href();
  auto launch = [href]() -> Status {
    GErrorPtr error;
    if (!g_app_info_launch_default_for_uri(href.c_str(), nullptr, error.out()))
      return fail("cannot open " + href + ": " + error.message());
    return {};
  };
  if (shell_.is_main_thread()) return launch();
  // From another thread the caller already has its success by the time the launch runs, so a
  // failure there can only be written to stderr.
  if (!shell_.ui()->post([launch] {
        auto status = launch();
        if (!status) std::fprintf(stderr, "%s\n", status.error().message.c_str());
      }))
    return fail("the event loop has ended", ErrorCode::unavailable);
  return {};
}

Status LxOpener::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves symbolic links and yields the absolute path that g_filename_to_uri requires. It also
  // fails for a path that does not exist, which becomes not_found.
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail("cannot find " + path.string() + ": " + ec.message(), ErrorCode::not_found);
  auto shell = shell_.shared_from_this();
  // Tries the file manager's D-Bus interface first, which can select the file itself, then falls
  // back to opening the parent folder. For /home/a/x.pdf the fallback opens /home/a.
  auto show = [shell, real]() -> Status {
    GCharPtr uri(g_filename_to_uri(real.c_str(), nullptr, nullptr));
    if (!uri) return fail("no URI for " + real.string(), ErrorCode::invalid_input);
    if (GDBusConnection* bus = shell->session_bus()) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&uris, "s", uri.get());
      GErrorPtr error;
      // A synchronous call: the main thread waits here for up to 5 seconds. A null reply, whether
      // from an error or the timeout, leads to the fallback.
      GVariantPtr reply(g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
      if (reply) return {};
    }
    // No file manager on the bus: open the folder that holds the file.
    GCharPtr folder(g_filename_to_uri(real.parent_path().c_str(), nullptr, nullptr));
    GErrorPtr error;
    if (!folder || !g_app_info_launch_default_for_uri(folder.get(), nullptr, error.out()))
      return fail("cannot show " + real.string() + ": " + error.message());
    return {};
  };
  if (shell_.is_main_thread()) return show();
  // The outcome of the queued call is dropped, so off the main thread success means only that the
  // request was queued.
  if (!shell_.ui()->post([show] { (void)show(); })) return fail("the event loop has ended", ErrorCode::unavailable);
  return {};
}

// --- launch at login --------------------------------------------------------------------------------

Result<bool> LxAutostart::is_enabled() {
  std::error_code ec;
  // No entry simply means not enabled. An entry that exists but cannot be read is an error
  // instead, so the two cases stay distinct.
  if (!std::filesystem::exists(entry_, ec)) return false;
  auto text = read_small_file(entry_);
  if (!text) return fail("cannot read " + entry_.string());
  return entry_is_active(*text);
}

// Replaces the whole entry, so changes made to an existing one are lost. The rename means a reader
// finds either the old text or the new one, not half of it.
Status LxAutostart::enable() { return write_file_atomically(entry_, autostart_entry(name_, program_, args_)); }

Status LxAutostart::disable() {
  std::error_code ec;
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return fail("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

// --- notifications ----------------------------------------------------------------------------------

namespace {
// Serves as both the bus name and the interface name in the calls below.
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
}  // namespace

// One notification on its way through the asynchronous calls. The shell reference keeps the bare
// centre pointer valid until the last callback lets go.
struct LxNotifications::Pending {
  LxNotifications* centre;
  std::shared_ptr<LxShell> shell;
  NotificationRequest request;
  std::function<void(std::optional<NotificationError>)> done;
};

LxNotifications::~LxNotifications() = default;

// Has to run before the centre is destroyed: the subscription holds a bare pointer to it and the
// destructor does not remove it. Zero means no subscription, so repeated calls do nothing.
void LxNotifications::unsubscribe() {
  if (subscription_ != 0)
    if (GDBusConnection* bus = shell_.session_bus()) g_dbus_connection_signal_unsubscribe(bus, subscription_);
  subscription_ = 0;
}

void LxNotifications::set_delegate(std::shared_ptr<NotificationDelegate> delegate) {
  {
    // The delegate can be replaced from any thread while the main thread reads it, hence the lock.
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  auto shell = shell_.shared_from_this();
  shell_.run_on_main_thread([shell, this] {
    (void)shell;  // keeps this centre alive
    subscribe();
  });
}

// Runs on the main thread, which alone touches subscription_ here and whose loop delivers the
// signals. Repeated calls keep the first subscription. Without a bus the id stays zero, so the
// next notify tries again.
void LxNotifications::subscribe() {
  if (subscription_ != 0) return;
  GDBusConnection* bus = shell_.session_bus();
  if (!bus) return;
  // The signal name is left open, so one subscription brings every signal of the interface and
  // on_signal sorts them.
  subscription_ = g_dbus_connection_signal_subscribe(bus, nullptr, kNotifyName, nullptr, kNotifyPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

void LxNotifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                GVariant* parameters, gpointer self) {
  auto* centre = static_cast<LxNotifications*>(self);
  std::string_view name = signal ? signal : "";
  // The type is checked before unpacking because g_variant_get requires a format that matches the
  // value.
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the text from the parameters instead of copying it, so there is nothing to
    // free; on_action receives its own string.
    g_variant_get(parameters, "(u&s)", &id, &action);
    centre->on_action(id, action ? action : "");
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    centre->on_closed(id);
  }
}

// Turns the server's number back into the application's identifier. An id not in the map is
// ignored, because the subscription is not limited to notifications sent from here.
void LxNotifications::on_action(std::uint32_t id, const std::string& action) {
  if (action != "default") return;
  std::string identifier;
  std::shared_ptr<NotificationDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    auto it = identifiers_.find(id);
    if (it == identifiers_.end()) return;
    identifier = it->second;
    delegate = delegate_;
  }
  // Called after the lock is released, so a delegate that calls back into this class does not
  // deadlock on the mutex.
  if (delegate) delegate->did_receive_response(identifier, [] {});
}

// Forgets the id, which keeps the map from growing with each notification. A click signalled after
// this would find no identifier, and erasing an unknown id does nothing.
void LxNotifications::on_closed(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  identifiers_.erase(id);
}

// Nobody is asked for permission: the answer is true when a notification server replies to
// GetServerInformation within 10 seconds. The requested options are not used.
void LxNotifications::request_authorization(unsigned,
                                            std::function<void(bool, std::optional<NotificationError>)> done) {
  auto shell = shell_.shared_from_this();
  shell_.run_on_main_thread([shell, done = std::move(done)]() mutable {
    GDBusConnection* bus = shell->session_bus();
    if (!bus) {
      if (done) done(false, NotificationError{1, "no session bus"});
      return;
    }
    // The C callback receives a single pointer, so the function moves to the heap; the unique_ptr
    // in the callback takes it back and frees it on each path.
    auto* held = new std::function<void(bool, std::optional<NotificationError>)>(std::move(done));
    g_dbus_connection_call(
        bus, kNotifyName, kNotifyPath, kNotifyName, "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool, std::optional<NotificationError>)>> callback(
              static_cast<std::function<void(bool, std::optional<NotificationError>)>*>(data));
          GErrorPtr error;
          GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
          if (!*callback) return;
          if (reply)
            (*callback)(true, std::nullopt);
          else
            (*callback)(false, NotificationError{error ? error.get()->code : 1, error.message()});
        },
        held);
  });
}

// Returns without waiting for the server. The request is held by shared pointer so that done can
// still be reached when the task could not be queued.
void LxNotifications::add(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) {
  auto pending =
      std::make_shared<Pending>(Pending{this, shell_.shared_from_this(), std::move(request), std::move(done)});
  if (!shell_.run_on_main_thread([pending] { pending->centre->notify(pending); })) {
    if (pending->done) pending->done(NotificationError{2, "the event loop has ended"});
  }
}

// Sends in two asynchronous steps: GetCapabilities, then Notify from its reply. Subscribing first
// means a click on the new notification can be heard even if no delegate was set.
void LxNotifications::notify(std::shared_ptr<Pending> pending) {
  subscribe();
  GDBusConnection* bus = shell_.session_bus();
  if (!bus) {
    if (pending->done) pending->done(NotificationError{1, "no session bus"});
    return;
  }
  std::shared_ptr<NotificationDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
  }
  // The server shows every notification; the delegate's presentation answer is only recorded.
  if (delegate) delegate->will_present(pending->request, [this](unsigned options) { last_presentation_ = options; });
  // Whether the server reads markup decides how the texts are sent; it is asked each time, as servers change.
  auto* held = new std::shared_ptr<Pending>(std::move(pending));
  g_dbus_connection_call(
      bus, kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
        auto& asked = **p;
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // If the capabilities cannot be read, this stays false and the notification still goes out
        // with its body unescaped.
        bool markup = false;
        if (reply) {
          GVariantIter* iter = nullptr;
          g_variant_get(reply.get(), "(as)", &iter);
          const gchar* capability = nullptr;
          while (g_variant_iter_loop(iter, "&s", &capability))
            if (std::string_view(capability) == "body-markup") markup = true;
          g_variant_iter_free(iter);
        }
        const auto& request = asked.request;
        // A server that reads markup would take the "<" in "x < 5" as the start of a tag, while
        // one that does not would show entities literally. The title is sent as it is, since the
        // specification defines the summary as plain text.
        std::string body = markup ? escape_markup(request.body) : request.body;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Actions are a flat list of pairs, key then label. The key "default" stands for
        // activating the notification itself and is the one on_action accepts.
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Aç");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        // The desktop file's name without ".desktop"; it has to stay in step with kDesktopEntry.
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("velmora-deveri"));
        if (request.default_sound)
          g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
        auto* again = new std::shared_ptr<Pending>(*p);
        // The 0 asks for a new notification rather than replacing one, the empty string gives no
        // icon, and -1 leaves the expiry to the server. The variant copies the strings, so the
        // local body may go out of scope before the reply.
        g_dbus_connection_call(
            G_DBUS_CONNECTION(source), kNotifyName, kNotifyPath, kNotifyName, "Notify",
            g_variant_new("(susssasa{sv}i)", "Velmora Deveri", 0u, "", request.title.c_str(), body.c_str(), &actions,
                          &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer d) {
              std::unique_ptr<std::shared_ptr<Pending>> q(static_cast<std::shared_ptr<Pending>*>(d));
              auto& done_pending = **q;
              GErrorPtr err;
              GVariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, err.out()));
              if (!answer) {
                if (done_pending.done) done_pending.done(NotificationError{err ? err.get()->code : 1, err.message()});
                return;
              }
              guint32 id = 0;
              g_variant_get(answer.get(), "(u)", &id);
              {
                std::lock_guard lock(done_pending.centre->mutex_);
                // Links the server's id to the application's identifier for later signals. If the
                // reply is 42 for a request named "msg-7", an ActionInvoked with 42 and "default"
                // reaches the delegate as "msg-7". A number the server reuses overwrites the old
                // entry.
                done_pending.centre->identifiers_[id] = done_pending.request.identifier;
              }
              if (done_pending.done) done_pending.done(std::nullopt);
            },
            again);
      },
      held);
}

}  // namespace velmora::platform::lx
