/*
 * Builds a GTK window around one web view and turns toolkit and WebKit signals into calls on the
 * shell or on the window's hooks. build() must run after a shared pointer owns the object, because
 * most handlers take a shared pointer to it from their raw data argument. Closing has two stages:
 * "delete-event" is refused and handed to the shell, and destroy() later removes the widgets. The
 * "destroy" signal then clears the widget pointers, and the operations that need a widget test
 * them and answer with an error. Size, position and state flags are gathered from events, so that
 * the saved record holds the normal geometry even while the window is maximized.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/gtk/gtk_shell.hpp"

namespace velmora::platform::gtk {

namespace {

// Without a GPU (no DRM render node: Xvfb, software GL) WebKit's accelerated compositing keeps a core busy for
// seconds after every load while drawing no faster: measured under Xvfb with WebKitGTK 2.50, the web process
// used 9.2 s of CPU in the 10 s after loading a 40 KB page with the engine's default policy, 0.7 s with "never".
// So "never" where there is no render node; with one, the engine's own policy stays.
bool has_render_node() {
  // With the error code, a missing /dev/dri gives an empty range instead of an exception, and the
  // answer is false.
  std::error_code ec;
  // Render nodes have names such as renderD128; a display node such as card0 does not count.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Maps channels of 0 to 255 onto the 0.0 to 1.0 that GDK expects: 255 becomes 1.0 and 51 becomes
// 0.2. The divisor is a double, as an integer division would give 0 for anything below 255.
GdkRGBA to_gdk(const Rgba& color) {
  return GdkRGBA{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
}

// The data must be the GtkWebWindow pointer that build() gave to g_signal_connect. The returned
// shared pointer keeps the object alive for the whole handler, even if a hook drops the last other
// owner meanwhile.
std::shared_ptr<GtkWebWindow> self_of(gpointer data) {
  auto* window = static_cast<GtkWebWindow*>(data);
  return std::static_pointer_cast<GtkWebWindow>(window->shared_from_this());
}

}  // namespace

// The toolkit's signal handlers, with access to the window's state.
struct WindowCallbacks {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    // Refused here: the window-event hook decides, and the shell destroys the window when nobody prevented it.
    auto window = self_of(data);
    window->shell_.window_close_requested(window);
    // TRUE stops GTK's default handler, which would destroy the window straight away.
    return TRUE;
  }

  // Takes no shared pointer, as it only resets fields. After this, show_impl(), navigate_impl()
  // and the like see null and return the "closed" error instead of touching freed widgets.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<GtkWebWindow*>(data);
    window->window_ = nullptr;
    window->view_ = nullptr;
    window->box_ = nullptr;
    window->menu_bar_ = nullptr;
  }

  // FALSE lets GTK carry on with its own focus handling after the report.
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto window = self_of(data);
    window->shell_.report_window_event(window, WindowEventKind::focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto window = self_of(data);
    window->shell_.report_window_event(window, WindowEventKind::unfocused);
    return FALSE;
  }

  // Compares the new geometry with the stored one and reports just what changed. A move from (100,
  // 50) to (140, 50) at an unchanged size gives one moved event and no resized event.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto window = self_of(data);
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(window->window_, &width, &height);
    gtk_window_get_position(window->window_, &x, &y);
    bool resized = false, moved = false;
    // Sizes seen while maximized or fullscreen are the screen's, not the user's choice. Storing
    // them would lose the size to restore.
    if (!window->maximized_ && !window->fullscreen_) {
      resized = width != window->normal_width_ || height != window->normal_height_;
      moved = x != window->x_ || y != window->y_;
      window->normal_width_ = width;
      window->normal_height_ = height;
      window->x_ = x;
      window->y_ = y;
    }
    // Reported after the fields are updated, so a hook that reads current_state() sees the new
    // values.
    if (resized) window->shell_.report_window_event(window, WindowEventKind::resized);
    if (moved) window->shell_.report_window_event(window, WindowEventKind::moved);
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto window = self_of(data);
    // The event carries the full set of state bits, so the flag is simply overwritten. No window
    // event is reported for maximizing itself.
    window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // This signal also fires for other changes, such as minimizing, so only a real change of the
    // fullscreen bit is passed on.
    if (fullscreen != window->fullscreen_) {
      window->fullscreen_ = fullscreen;
      window->shell_.report_window_event(window, WindowEventKind::fullscreen_changed);
    }
    return FALSE;
  }

  // Every path makes a decision and returns TRUE, so WebKit's default policy is not applied on
  // top.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto window = self_of(data);
    const auto& hooks = window->hooks_;
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        auto url = support::Url::parse(uri ? uri : "");
        // An address that does not parse is dropped before any hook is asked, so hooks receive
        // parsed URLs only.
        if (!url) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          // The hook is only told; the request is ignored afterwards whether or not a hook is set.
          if (hooks.on_new_window) hooks.on_new_window(*url, NewWindowFeatures{});
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        // The default is no: without an on_navigation hook, or when it returns false, the
        // navigation does not happen.
        if (hooks.on_navigation && hooks.on_navigation(*url))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Content the engine cannot display, typically an archive, becomes a download instead of a
        // failed page.
        if (webkit_response_policy_decision_is_mime_type_supported(response))
          webkit_policy_decision_use(decision);
        else
          webkit_policy_decision_download(decision);
        return TRUE;
      }
      default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
  }

  // Never a second view. Script-opened windows (window.open) come here without a new-window policy decision,
  // so this is where the new-window hook hears of them; links with a target reach the policy decision instead,
  // which ignores them, and never get here.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto window = self_of(data);
    auto* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto url = support::Url::parse(uri ? uri : "");
    if (url && window->hooks_.on_new_window) window->hooks_.on_new_window(*url, NewWindowFeatures{});
    // Null tells WebKit that no view was made, so window.open() gives the script no window.
    return nullptr;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto window = self_of(data);
    // Starts as a refusal. Requests of other kinds, such as geolocation, and a missing hook leave
    // it false and are denied below.
    bool allow = false;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && window->hooks_.on_media_permission) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      bool audio = webkit_user_media_permission_is_for_audio_device(media);
      bool video = webkit_user_media_permission_is_for_video_device(media);
      // For a combined request the microphone is asked first; if that is refused, the && below
      // ends the test and the camera is not asked at all.
      auto ask = [&](MediaCaptureKind kind) {
        return window->hooks_.on_media_permission(window, kind) == PermissionAnswer::grant;
      };
      // A combined request is allowed only when both kinds are granted; "prompt" has no prompt of ours, so
      // it counts as not granted.
      if (audio || video)
        allow = (!audio || ask(MediaCaptureKind::microphone)) && (!video || ask(MediaCaptureKind::camera));
    }
    if (allow)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_title(GObject*, GParamSpec*, gpointer data) {
    auto window = self_of(data);
    // The view may already be gone when the notification arrives while the window is being torn
    // down.
    if (!window->view_ || !window->hooks_.on_title_changed) return;
    const char* title = webkit_web_view_get_title(window->view_);
    window->hooks_.on_title_changed(window, title ? title : "");
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto window = self_of(data);
    if (!window->hooks_.on_page_load) return;
    // The redirected and committed stages are dropped. WebKit also sends the finished event after
    // a failed load, so "finished" does not mean that the page loaded well.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadState::started : PageLoadState::finished, uri ? uri : ""};
    window->hooks_.on_page_load(window, load);
  }

  static gboolean on_bridge(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto window = self_of(data);
    // The signal comes from the content manager, which content_ keeps alive beyond the view. FALSE
    // leaves such a late message unhandled.
    if (!window->view_) return FALSE;
    window->shell_.on_bridge_message(window->view_, message, reply);
    return TRUE;
  }
};

// Connects no signals, since shared_from_this() would not work yet in a constructor; build() does
// that later.
GtkWebWindow::GtkWebWindow(std::string label, std::shared_ptr<UiThread> ui, GtkShell& shell, WebViewHooks hooks)
    : Window(std::move(label), std::move(ui)), shell_(shell), hooks_(std::move(hooks)) {}

// Handlers go first: during destruction no shared pointer can be made any more, so a handler
// calling self_of() would throw. Disconnecting works per object, so content manager, window and
// view are each done. After destroy(), window_ is already null and only the first step is left.
GtkWebWindow::~GtkWebWindow() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

void GtkWebWindow::build(const WindowSpec& spec, WebKitWebContext* context, const std::string& bridge) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  // Seeds the stored geometry, so that current_state() has a size even before the first configure
  // event.
  normal_width_ = static_cast<int>(spec.inner_size.width);
  normal_height_ = static_cast<int>(spec.inner_size.height);
  gtk_window_set_default_size(window_, normal_width_, normal_height_);
  if (spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // The setting belongs to GTK's shared default settings, not to this window, so it affects the
  // other windows too and the last one built with an explicit theme wins.
  if (spec.theme != Theme::system)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", spec.theme == Theme::dark, nullptr);
  if (spec.background) {
    const auto& c = *spec.background;
    // CSS takes the colour channels as 0 to 255 but alpha as a fraction, so only alpha is divided.
    auto css = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
               std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
    auto provider = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
    // The style context takes its own reference, so the local provider can be released at the end
    // of this block.
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(provider.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const auto& icon = shell_.config().window_icon;
  // The pixbuf reads height rows of width * 4 bytes, so the buffer must have exactly that size: 64
  // by 64 needs 16384 bytes. An empty or mismatched icon is skipped. The first factor is widened
  // to keep the product in std::size_t.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // g_bytes_new copies the pixels, so the icon does not depend on the config's buffer. The
    // pixbuf holds its own reference, which is why this one can be dropped right after.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf.get());
  }
  gtk_window_add_accel_group(window_, shell_.accelerators());

  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Scripts run in the top frame only, before the page's own, so embedded frames do not get the
  // bridge from here. The manager keeps a reference to each script, so the local one is released.
  auto add_script = [this](const std::string& source) {
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);
  };
  // Added before the window's own scripts, so that those can rely on the bridge.
  add_script(bridge);
  for (const auto& source : spec.main_frame_scripts) add_script(source);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens.
  g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(WindowCallbacks::on_bridge), this);
  // The null world name means the page's ordinary script world, where the bridge script runs as
  // well.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), kBridgeHandler, nullptr);

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (spec.user_agent) webkit_settings_set_user_agent(settings.get(), spec.user_agent->c_str());
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Scripts cannot open windows without a user gesture; attempts that do get through end in
  // on_create().
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // Capture is asked through the media-permission hook; the engine's default for the feature is left to no one.
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
  // Test machines have no microphone or camera: VELMORA_TEST_MOCK_CAPTURE=1 gives the engine its stand-in
  // devices, so that getUserMedia reaches the permission request.
  if (const char* mock = std::getenv("VELMORA_TEST_MOCK_CAPTURE"); mock && std::string_view(mock) == "1")
    webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);

  // The context and the content manager can be set only at construction, hence g_object_new with
  // properties. The new view has a floating reference, which the box takes over when the view is
  // packed.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_.get(), "settings", settings.get(), nullptr));
  if (spec.webview_background) {
    auto color = to_gdk(*spec.webview_background);
    webkit_web_view_set_background_color(view_, &color);
  }
  // The minimum is put on the view and not on the window, so a menu bar comes on top of it: with a
  // minimum height of 600 and a bar of 30, the content area cannot go below 630.
  if (spec.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<int>(spec.min_inner_size->width),
                                static_cast<int>(spec.min_inner_size->height));

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed at the end and expanding, so the view takes the space that the menu bar leaves.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  // box_ must exist by now, because install_menu_bar() destroys the bar it is given when there is
  // no box.
  install_menu_bar(shell_.gtk_menus().make_menu_bar(shell_.accelerators()));
  // Shows the contents only. The window itself stays hidden until show_impl().
  gtk_widget_show_all(box_);

  // The handlers get a raw pointer that holds no reference, so the destructor has to disconnect
  // them before the object goes away.
  g_signal_connect(window_, "delete-event", G_CALLBACK(WindowCallbacks::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WindowCallbacks::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(WindowCallbacks::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(WindowCallbacks::on_focus_out), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WindowCallbacks::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(WindowCallbacks::on_window_state), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(WindowCallbacks::on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(WindowCallbacks::on_permission), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(WindowCallbacks::on_title), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), this);
}

// Takes over the widget in every case: it is packed into the box, or destroyed when the window is
// already gone. Null removes the present bar.
void GtkWebWindow::install_menu_bar(GtkWidget* bar) {
  if (!box_) {
    if (bar) gtk_widget_destroy(bar);
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  // Stored before the null test, so that menu_bar_ does not keep pointing at the bar just
  // destroyed.
  menu_bar_ = bar;
  if (!bar) return;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  // A bar installed after build() has missed the show_all there, so it must be shown here.
  gtk_widget_show_all(bar);
}

// Cuts the bridge first, so no message from the page is handled during the teardown. A second call
// does nothing, as window_ is null by then.
void GtkWebWindow::destroy() {
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));  // "destroy" clears the pointers
}

// Starts from the stored normal geometry and replaces it with live values only when those are
// normal too. A 1200 by 800 window maximized on a larger screen gives 1200 by 800 with maximized
// set.
posix::SavedWindowState GtkWebWindow::current_state() const {
  posix::SavedWindowState state;
  state.width = normal_width_;
  state.height = normal_height_;
  state.x = x_;
  state.y = y_;
  // After the window is destroyed the last known geometry is still returned, with the other fields
  // at their defaults.
  if (!window_) return state;
  if (!maximized_ && !fullscreen_ && gtk_widget_get_realized(GTK_WIDGET(window_))) {
    gtk_window_get_size(window_, &state.width, &state.height);
    gtk_window_get_position(window_, &state.x, &state.y);
  }
  state.maximized = maximized_;
  state.fullscreen = fullscreen_;
  state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
  state.decorated = gtk_window_get_decorated(window_);
  return state;
}

// Applies size, position, maximized, fullscreen and decoration. state.visible is not used here, so
// showing the window stays with the caller.
void GtkWebWindow::apply_saved_state(const posix::SavedWindowState& state, bool restore_position) {
  if (!window_) return;
  normal_width_ = state.width;
  normal_height_ = state.height;
  // The default size counts for a window that has not been shown yet, the resize for one that has.
  gtk_window_set_default_size(window_, state.width, state.height);
  gtk_window_resize(window_, state.width, state.height);
  if (restore_position) {
    // Cancels the centring that build() may have asked for, which would otherwise compete with the
    // move.
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, state.x, state.y);
    x_ = state.x;
    y_ = state.y;
  }
  // Comes after size and position, so that the window has a normal geometry to return to when it
  // is unmaximized.
  if (state.maximized) gtk_window_maximize(window_);
  if (state.fullscreen) gtk_window_fullscreen(window_);
  gtk_window_set_decorated(window_, state.decorated);
}

namespace {
// The common error for operations on a closed window; methods with a Result value take just its
// error part.
Status gone() { return fail("the window has been closed", ErrorCode::not_found); }
}  // namespace

Status GtkWebWindow::show_impl() {
  if (!window_) return gone();
  gtk_widget_show(GTK_WIDGET(window_));
  // Showing alone may leave the window behind others; presenting also asks for it to be raised and
  // focused.
  gtk_window_present(window_);
  return {};
}

Status GtkWebWindow::hide_impl() {
  if (!window_) return gone();
  // Widgets and page stay alive, so a later show_impl() brings back the same page.
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status GtkWebWindow::unminimize_impl() {
  if (!window_) return gone();
  gtk_window_deiconify(window_);
  return {};
}

Status GtkWebWindow::set_focus_impl() {
  if (!window_) return gone();
  // gtk_window_present also shows a hidden window, so focusing one makes it visible.
  gtk_window_present(window_);
  return {};
}

// Only a request to the window manager. fullscreen_ changes when the state event arrives, so
// is_fullscreen_impl() can still give the old value right after this call.
Status GtkWebWindow::set_fullscreen_impl(bool on) {
  if (!window_) return gone();
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return {};
}

Result<bool> GtkWebWindow::is_fullscreen_impl() {
  if (!window_) return std::unexpected(gone().error());
  return fullscreen_;
}

// Does not look at window_, since the badge belongs to the application's launcher entry and not to
// one window.
Status GtkWebWindow::set_badge_count_impl(std::optional<std::int64_t> count) {
  auto bus = shell_.session_bus();
  if (!bus) return fail("no session bus", ErrorCode::unavailable);
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // No count is sent as 0 with count-visible false, which hides the badge. A count of 3 is sent as
  // 3 and visible, and an explicit 0 is shown as 0.
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  GErrorPtr error;
  // A broadcast signal with no addressee: success means that it was sent, not that a launcher
  // displayed it. The call consumes the builder and the floating variant, so neither is freed
  // here.
  if (!g_dbus_connection_emit_signal(
          bus.get(), nullptr, "/com/velmora/desktop/LauncherEntry", "com.canonical.Unity.LauncherEntry", "Update",
          g_variant_new("(sa{sv})", "application://velmora-deveri.desktop", &properties), error.out()))
    return fail(std::string("launcher entry: ") + error.message());
  return {};
}

Status GtkWebWindow::set_content_protected_impl(bool on) {
  // X11 and Wayland have no way to keep a window out of screen captures: recorded only.
  content_protected_ = on;
  return {};
}

Status GtkWebWindow::navigate_impl(const support::Url& url) {
  if (!view_) return gone();
  // Success means only that the load was started. It still passes through on_decide_policy(),
  // where the navigation hook can turn it down.
  webkit_web_view_load_uri(view_, url.href().c_str());
  return {};
}

Status GtkWebWindow::eval_impl(const std::string& script) {
  if (!view_) return gone();
  // Runs without a callback, so the script's result and any exception it throws are dropped;
  // success means only that the script was handed over.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status GtkWebWindow::set_zoom_impl(double factor) {
  if (!view_) return gone();
  // The factor is relative to normal size: 1.0 is 100 percent, 1.5 is 150 percent.
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<support::Url> GtkWebWindow::url_impl() {
  if (!view_) return std::unexpected(gone().error());
  // Null before the first load, which becomes an empty string because the parser cannot take a
  // null pointer.
  const char* uri = webkit_web_view_get_uri(view_);
  auto url = support::Url::parse(uri ? uri : "");
  if (!url) return fail("the page has no URL yet", ErrorCode::not_found);
  return *url;
}

}  // namespace velmora::platform::gtk
