/*
 * Provides desktop services for the GTK shell: message dialogs, opening and revealing files and
 * URLs, start-up links, notifications over D-Bus, and PNG decoding. Dialogs and notifications post
 * their work to the main thread and answer later through callbacks, while the opener and the
 * decoder work on the calling thread and return their result directly. A notification passes from
 * add to post_notify, and the id the server returns is stored in identifiers_, where on_signal
 * finds it again when the user clicks. A mutex guards the delegate and that map, since they are
 * also reached from outside the main thread.
 */
#include <thread>

#include "platform/gtk/gtk_shell.hpp"
#include "platform/posix/opener_posix.hpp"

namespace velmora::platform::gtk {

namespace {

constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";

// One asynchronous D-Bus call whose reply (or error) reaches `then` on the calling thread's main context.
void call_async(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                GVariant* parameters, const GVariantType* reply_type,
                std::function<void(GVariant* reply, GError* error)> then) {
  using Then = std::function<void(GVariant*, GError*)>;
  // The callback travels through the C API as a heap object. The completion lambda takes it back
  // into a unique_ptr, so it is freed after its one run, whether the call succeeded or failed.
  // Reply and error are borrowed: exactly one of them is set, and both are released when the
  // callback returns.
  g_dbus_connection_call(
      bus, name, path, interface, method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Then> done(static_cast<Then*>(data));
        GErrorPtr error;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        (*done)(reply.get(), error.get());
      },
      new Then(std::move(then)));
}

// Works in a single pass over the input, so the "&" of an inserted entity is not escaped again: "a
// < b & c" becomes "a &lt; b &amp; c".
std::string escape_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Accepts null, which becomes code 0 with "unknown error".
NotificationError to_notification_error(const GError* error) {
  return NotificationError{error ? error->code : 0, error ? error->message : "unknown error"};
}

}  // namespace

// --- dialogs ----------------------------------------------------------------------------------------

namespace {

// Waits on the heap for the user's answer. It belongs to the dialog's signal connection, which
// frees it through free_dialog_pending when the connection goes away.
struct DialogPending {
  std::string ok, cancel;
  std::function<void(DialogAnswer)> on_answer;
};

void free_dialog_pending(gpointer data, GClosure*) { delete static_cast<DialogPending*>(data); }

// Turns the button pressed into an answer that carries the label shown on it, so callers compare
// texts and not response codes. Any other response, such as closing the window or pressing Escape,
// becomes a cancel without text.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogPending*>(data);
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT)
    answer = {DialogAnswer::Kind::custom, state->ok};
  else if (response == GTK_RESPONSE_REJECT)
    answer = {DialogAnswer::Kind::custom, state->cancel};
  else
    answer = {DialogAnswer::Kind::cancel, ""};
  // The callback is moved out before the dialog is destroyed, because destroying it drops the
  // connection that owns this state. Clearing the member also means a further response could not
  // answer twice.
  auto callback = std::move(state->on_answer);
  state->on_answer = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The answer runs on a thread of its own: what it does (a restart that sleeps) must not hold the UI.
  if (callback) std::thread([callback = std::move(callback), answer] { callback(answer); }).detach();
}

}  // namespace

// Returns as soon as the dialog is queued, not when it is answered. An ok status therefore says
// only that the main loop accepted the work; the user's choice arrives through on_answer on
// another thread.
Status GtkDialogs::show(MessageDialogSpec spec, std::function<void(DialogAnswer)> on_answer) {
  auto posted = shell_.run_on_main_thread([spec = std::move(spec), on_answer = std::move(on_answer)]() mutable {
    GtkMessageType type = spec.kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                          : spec.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
    // The texts are passed as arguments to "%s", so a percent sign in a title or message is shown
    // as it is and not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                               spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    std::string ok_label = spec.ok_label.value_or("Ok");
    // The cancel button exists only if a label was given. It is added first, which places it
    // before the ok button, and ok remains the default for Enter.
    if (spec.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label->c_str(), GTK_RESPONSE_REJECT);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // The labels are kept because on_dialog_response reports them as the answer, including the
    // "Ok" filled in when the caller gave none.
    auto* pending = new DialogPending{ok_label, spec.cancel_label.value_or(""), std::move(on_answer)};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), pending, free_dialog_pending,
                          GConnectFlags{});
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  if (!posted) return fail("the event loop has ended", ErrorCode::unavailable);
  return {};
}

// --- opener -----------------------------------------------------------------------------------------

Status GtkOpener::open_url(const std::string& url) {
  auto parsed = support::Url::parse(url);
  if (!parsed) return fail("not a URL: " + url, ErrorCode::invalid_input);
  // The scheme is checked before launching, because the desktop would otherwise start whatever
  // application is registered for it. What is launched is the parsed form of the URL, the same one
  // that was checked, and not the caller's text.
  if (!posix::is_openable_scheme(parsed->scheme()))
    return fail("scheme not opened: " + parsed->scheme(), ErrorCode::invalid_input);
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(parsed->href().c_str(), nullptr, error.out()))
    return fail(std::string("cannot open ") + parsed->href() + ": " + error.message());
  return {};
}

// Asks the file manager to show the file selected in its folder, and falls back to opening the
// folder. Resolving the path first makes it absolute, follows symbolic links and fails for a path
// that does not exist.
Status GtkOpener::reveal(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return fail("cannot resolve " + path.string() + ": " + ec.message(), ErrorCode::not_found);
  GCharPtr uri(g_filename_to_uri(real.c_str(), nullptr, nullptr));
  if (!uri) return fail("cannot make a file URI of " + real.string(), ErrorCode::invalid_input);
  if (auto bus = shell_.session_bus()) {
    const gchar* uris[] = {uri.get(), nullptr};
    GErrorPtr error;
    // This call blocks the calling thread for at most 5000 milliseconds. In the format, "^as"
    // takes the null-terminated array of URIs and "s" the empty startup id.
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
    // Any error, including a timeout or a missing service, leads on to the fallback below.
    if (!error) return {};
  }
  // No file manager on the bus: open the folder that holds it.
  GCharPtr folder(g_filename_to_uri(real.parent_path().c_str(), nullptr, nullptr));
  GErrorPtr error;
  if (!folder || !g_app_info_launch_default_for_uri(folder.get(), nullptr, error.out()))
    return fail(std::string("cannot show ") + real.string() + ": " + error.message());
  return {};
}

// --- deep links -------------------------------------------------------------------------------------

Result<std::optional<std::vector<std::string>>> ArgsDeepLinks::current() {
  // No links is a successful result with an empty optional, so callers can tell it from a failure
  // and do not receive an empty list.
  if (links_.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(links_);
}

// --- notifications ----------------------------------------------------------------------------------

struct DbusNotifications::Pending {
  // Shared by the asynchronous steps of one notification, so the request and its callback survive
  // until the server has replied to Notify.
  NotificationRequest request;
  std::function<void(std::optional<NotificationError>)> done;
};

// The subscription holds a raw pointer to this object, so it must end here. The id is valid only
// on the connection that issued it, which is why that connection is kept in subscribed_bus_.
DbusNotifications::~DbusNotifications() {
  if (subscription_ != 0 && subscribed_bus_) g_dbus_connection_signal_unsubscribe(subscribed_bus_.get(), subscription_);
}

void DbusNotifications::set_delegate(std::shared_ptr<NotificationDelegate> delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  // The posted task holds a shared pointer, so the object stays alive until it has run. This
  // requires that the object is owned by a shared_ptr.
  auto self = shared_from_this();
  (void)shell_.run_on_main_thread([self] { self->subscribe(); });
}

// Runs on the main thread and may be called repeatedly: once a subscription exists it returns at
// once. Without a session bus the id stays 0, so the next request_authorization or add tries
// again.
void DbusNotifications::subscribe() {
  if (subscription_ != 0) return;
  auto bus = shell_.session_bus();
  if (!bus) return;
  // Signals arrive on the main loop, the context this runs on.
  subscription_ = g_dbus_connection_signal_subscribe(bus.get(), nullptr, kNotifyName, nullptr, kNotifyPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  subscribed_bus_ = std::move(bus);
}

void DbusNotifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                                  GVariant* parameters, gpointer data) {
  auto* self = static_cast<DbusNotifications*>(data);
  std::string name = signal ? signal : "";
  // The type is checked before unpacking, because g_variant_get requires a format that matches the
  // value.
  if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* action = nullptr;
    // "&s" borrows the string from the signal's parameters, so action must not be used after this
    // handler returns.
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (std::string_view(action) != "default") return;
    std::string identifier;
    std::shared_ptr<NotificationDelegate> delegate;
    {
      std::lock_guard lock(self->mutex_);
      // The server's signals can also concern notifications of other applications. An id that
      // post_notify has not recorded is ignored.
      auto found = self->identifiers_.find(id);
      if (found == self->identifiers_.end()) return;
      identifier = found->second;
      delegate = self->delegate_;
    }
    // Called after the lock is released, so the delegate may call back into this object, for
    // example to add another notification.
    if (delegate) delegate->did_receive_response(identifier, [] {});
  } else if (name == "NotificationClosed" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Closed by a click comes after ActionInvoked; either way the id is not reused for us.
    std::lock_guard lock(self->mutex_);
    self->identifiers_.erase(id);
  }
}

// There is no permission to ask for here: access counts as granted when a notification server
// answers a simple query. The first argument is not used. done is called with false if the bus is
// absent, the query fails or the main loop has ended.
void DbusNotifications::request_authorization(
    unsigned, std::function<void(bool granted, std::optional<NotificationError>)> done) {
  auto self = shared_from_this();
  auto posted = shell_.run_on_main_thread([self, done]() {
    auto bus = self->shell_.session_bus();
    if (!bus) {
      done(false, NotificationError{G_IO_ERROR_NOT_CONNECTED, "no session bus"});
      return;
    }
    self->subscribe();
    call_async(bus.get(), kNotifyName, kNotifyPath, kNotifyName, "GetServerInformation", nullptr,
               G_VARIANT_TYPE("(ssss)"), [done](GVariant*, GError* error) {
                 if (error)
                   done(false, to_notification_error(error));
                 else
                   done(true, std::nullopt);
               });
  });
  if (!posted) done(false, NotificationError{G_IO_ERROR_CLOSED, "the event loop has ended"});
}

// Informs the delegate, makes sure signals are subscribed, finds out once whether the server reads
// markup in bodies, and then sends the notification. The outcome reaches done, on the main thread
// unless the task could not be posted.
void DbusNotifications::add(NotificationRequest request, std::function<void(std::optional<NotificationError>)> done) {
  auto self = shared_from_this();
  auto pending = std::make_shared<Pending>(Pending{std::move(request), std::move(done)});
  auto posted = shell_.run_on_main_thread([self, pending] {
    std::shared_ptr<NotificationDelegate> delegate;
    {
      // The delegate is copied under the lock and called without it. Its completion callback takes
      // the same mutex, so holding the lock here would deadlock if the delegate answered at once.
      std::lock_guard lock(self->mutex_);
      delegate = self->delegate_;
    }
    // The server shows every notification the same way; the delegate's presentation answer is kept only.
    if (delegate)
      delegate->will_present(pending->request, [self](unsigned options) {
        std::lock_guard lock(self->mutex_);
        self->last_presentation_options_ = options;
      });
    auto bus = self->shell_.session_bus();
    if (!bus) {
      pending->done(NotificationError{G_IO_ERROR_NOT_CONNECTED, "no session bus"});
      return;
    }
    self->subscribe();
    // body_markup_ has a value once the server has answered, so later notifications skip the
    // query. If the query fails it stays empty: this notification is sent unescaped and the next
    // one asks again.
    if (self->body_markup_) {
      self->post_notify(pending);
      return;
    }
    call_async(bus.get(), kNotifyName, kNotifyPath, kNotifyName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
               [self, pending](GVariant* reply, GError*) {
                 bool markup = false;
                 if (reply) {
                   GVariantIter* iter = nullptr;
                   const gchar* capability = nullptr;
                   g_variant_get(reply, "(as)", &iter);
                   while (g_variant_iter_loop(iter, "&s", &capability))
                     markup = markup || std::string_view(capability) == "body-markup";
                   g_variant_iter_free(iter);
                   self->body_markup_ = markup;
                 }
                 self->post_notify(pending);
               });
  });
  if (!posted && pending->done) pending->done(NotificationError{G_IO_ERROR_CLOSED, "the event loop has ended"});
}

void DbusNotifications::post_notify(std::shared_ptr<Pending> pending) {
  auto bus = shell_.session_bus();
  if (!bus) {
    pending->done(NotificationError{G_IO_ERROR_NOT_CONNECTED, "no session bus"});
    return;
  }
  const auto& request = pending->request;
  // Escaping depends on the server. One that reads markup would take "<b>" in the body as
  // formatting, while one that does not would show "&lt;" literally.
  std::string body = body_markup_.value_or(false) ? escape_markup(request.body) : request.body;
  // Pairs of action key and label, ended by null. The key "default" is the one on_signal waits
  // for, so the two must stay the same.
  const gchar* actions[] = {"default", "Aç", nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (request.default_sound)
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time to
  // the server. The hints builder is consumed here and needs no separate clearing.
  auto* parameters = g_variant_new("(susss^asa{sv}i)", "Velmora Deveri", 0u, "", request.title.c_str(), body.c_str(),
                                   actions, &hints, -1);
  auto self = shared_from_this();
  call_async(bus.get(), kNotifyName, kNotifyPath, kNotifyName, "Notify", parameters, G_VARIANT_TYPE("(u)"),
             [self, pending](GVariant* reply, GError* error) {
               if (!reply) {
                 if (pending->done) pending->done(to_notification_error(error));
                 return;
               }
               guint32 id = 0;
               g_variant_get(reply, "(u)", &id);
               {
                 std::lock_guard lock(self->mutex_);
                 // Links the server's number to the caller's identifier. on_signal reads the entry
                 // on a click and removes it when the notification closes.
                 self->identifiers_[id] = pending->request.identifier;
               }
               if (pending->done) pending->done(std::nullopt);
             });
}

// --- images -----------------------------------------------------------------------------------------

namespace {

// The loader hands back a partly blank image for a file cut short, without an error: walk the chunks first and
// require the IEND chunk inside the data.
bool png_is_complete(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < sizeof signature || !std::equal(std::begin(signature), std::end(signature), png.begin()))
    return false;
  std::size_t at = sizeof signature;
  // Each chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
  // checksum. The subtraction cannot wrap, because the length check below keeps at within the
  // data.
  while (png.size() - at >= 12) {
    // The length is stored with its highest byte first: 00 00 00 0D means 13 bytes. For such a
    // first chunk, at moves from 8 to 8 + 12 + 13 = 33.
    std::size_t length = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                         (std::size_t{png[at + 2]} << 8) | std::size_t{png[at + 3]};
    bool is_end = png[at + 4] == 'I' && png[at + 5] == 'E' && png[at + 6] == 'N' && png[at + 7] == 'D';
    // Comparing with the bytes that remain, instead of adding length to at, avoids overflow for
    // huge lengths. It runs before the IEND test, so the final chunk must be present in full as
    // well.
    if (length > png.size() - at - 12) return false;
    if (is_end) return true;
    at += 12 + length;
  }
  return false;
}

}  // namespace

// Decodes to tightly packed RGBA with 8 bits per channel, which is the layout create_tray expects
// of an icon. Completeness is checked first, then the loader does the decoding.
Result<Image> GtkShell::decode_png(std::span<const std::uint8_t> png) const {
  if (!png_is_complete(png)) return fail("not a complete PNG image", ErrorCode::invalid_input);
  auto loader = GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return fail("no PNG loader", ErrorCode::unavailable);
  GErrorPtr error;
  bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out());
  GErrorPtr close_error;
  // The loader is closed even after a failed write, since it must be closed before its last
  // reference goes. The write error is preferred in the message because it comes first.
  bool closed = gdk_pixbuf_loader_close(loader.get(), close_error.out());
  if (!written || !closed)
    return fail(std::string("not a PNG image: ") + (error ? error.message() : close_error.message()),
                ErrorCode::invalid_input);
  // This image belongs to the loader and is only borrowed; the conversion below makes a separate
  // one that is owned here.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded || gdk_pixbuf_get_bits_per_sample(decoded) != 8)
    return fail("unsupported PNG layout", ErrorCode::invalid_input);
  // Always four channels: an opaque image gains an alpha channel of 255.
  auto rgba = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba) return fail("cannot convert the PNG image", ErrorCode::failed);
  auto width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
  auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba.get()));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  auto row_bytes = std::size_t{image.width} * 4;
  image.rgba.resize(row_bytes * image.height);
  // Rows are copied one by one because the decoder may pad them, so stride can be larger than
  // row_bytes. An image 3 pixels wide has 12 bytes per row in the result, whatever the stride is.
  for (std::size_t y = 0; y < image.height; ++y)
    std::copy_n(pixels + y * stride, row_bytes, image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row_bytes));
  return image;
}

}  // namespace velmora::platform::gtk
