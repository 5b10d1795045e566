// The window and its web view: widgets, hooks, policy decisions, window state and the launcher badge.
#include <glob.h>
#include <libsoup/soup.h>

#include <cstdlib>
#include <string_view>

#include "platform/gtk/lx_shell.hpp"

namespace velmora::platform::lx {

namespace {

// Accelerated compositing without a GPU renders in software and keeps the processes busy after each load. Under
// Xvfb (no DRM device) the first 10 s after start, loopback page, cost 1.9-2.5 s of CPU and 470-495 MB RSS with
// the default policy, 1.2 s and 395 MB with "never". So the policy follows what the machine has: no DRM render
// node, no acceleration.
WebKitHardwareAccelerationPolicy acceleration_policy() {
  // The zeroed struct keeps globfree valid when nothing matched. glob returns non-zero for no
  // match, so a missing /dev/dri counts as no render node. gl_pathc is read before globfree
  // releases the list.
  glob_t found{};
  bool has_render_node = ::glob("/dev/dri/renderD*", 0, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return has_render_node ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

// Exactly "1" switches a variable on; unset, empty, "0" and "true" all give false.
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// "attachment" as the disposition type asks for a download even when the engine could show the type (PDF).
bool is_attachment(std::string_view disposition) {
  // Without a semicolon, find gives npos and substr takes the whole header. "Attachment ;
  // filename=a.pdf" is cut to "Attachment ", then trimmed and lowered to "attachment", so it
  // matches. "inline; filename=attachment" is cut to "inline" and does not.
  auto end = disposition.find(';');
  std::string type(disposition.substr(0, end));
  std::string trimmed;
  for (char c : type)
    if (c != ' ' && c != '\t') trimmed.push_back(static_cast<char>(g_ascii_tolower(c)));
  return trimmed == "attachment";
}

// GdkRGBA channels run from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2. The divisor is a double
// because an integer division would turn each value below 255 into 0.
GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

}  // namespace

LxWindow::LxWindow(std::string label, std::shared_ptr<UiThread> ui, LxShell& shell, WebViewHooks hooks)
    : Window(std::move(label), std::move(ui)), shell_(shell), hooks_(std::move(hooks)) {}

// GTK may be called only on its own thread, so when the last reference is dropped on another
// thread the widgets are left alone.
LxWindow::~LxWindow() {
  // The shell keeps every live window, so a window still standing here is being torn down on the UI thread.
  if (window_ && ui().is_ui_thread()) destroy();
}

// Needs a shared_ptr that already owns this window: shared_from_this throws without one, so it
// cannot be used in the constructor or the destructor.
std::shared_ptr<LxWindow> LxWindow::self() { return std::static_pointer_cast<LxWindow>(shared_from_this()); }

// Builds in a fixed order: window, web view, signal handlers, menu bar, then the first load. The
// one failure, a page address that does not resolve, comes after the widgets exist, so window_ is
// set by then and destroy() is what takes them down.
Status LxWindow::build(const WindowSpec& spec) {
  WebKitWebContext* context = shell_.web_context();
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, spec.title.c_str());
  // Seeding the tracked size lets on_configure compare the first real size with the requested one,
  // so it reports a resize only if they differ.
  width_ = static_cast<int>(spec.inner_size.width);
  height_ = static_cast<int>(spec.inner_size.height);
  gtk_window_set_default_size(window_, width_, height_);
  if (spec.min_inner_size) {
    // GTK reads just the fields named by the flag, here the minimum size; the zeros in the rest of
    // the struct are ignored.
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(spec.min_inner_size->width);
    hints.min_height = static_cast<gint>(spec.min_inner_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // This setting belongs to the default GtkSettings, not to one window, so the last window built
  // with an explicit theme decides for the others too. Theme::system leaves the current value as
  // it is.
  if (spec.theme != Theme::system)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 spec.theme == Theme::dark ? TRUE : FALSE, nullptr);
  if (spec.background) {
    const auto& c = *spec.background;
    css_ = GObjectPtr<GtkCssProvider>::adopt(gtk_css_provider_new());
    std::string css = "window.velmora-window { background-color: rgba(" + std::to_string(c.r) + "," +
                      std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
    gtk_css_provider_load_from_data(css_.get(), css.c_str(), -1, nullptr);
    // The provider goes on this window's own style context, not on the screen. Windows share the
    // class name, yet one window's colour does not reach another.
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(window_));
    gtk_style_context_add_class(style, "velmora-window");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css_.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const Image& icon = shell_.config().window_icon;
  // The pixbuf reads height rows of width * 4 bytes, so a buffer of another length must not get
  // that far; the icon is then skipped without an error. A 32 x 32 icon needs 4096 bytes. Starting
  // the product with size_t keeps it from wrapping in a narrower type.
  if (icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    // g_bytes_new copies the pixels and the pixbuf takes its own reference to them, so ours can be
    // dropped straight after.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    gtk_window_set_icon(window_, pixbuf.get());
  }
  // The group must exist before the menu bar, because make_menu_bar is given it below. Attaching
  // it to the window is what makes the menu shortcuts work there.
  accelerators_ = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  gtk_window_add_accel_group(window_, accelerators_.get());

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  auto content = GObjectPtr<WebKitUserContentManager>::adopt(shell_.new_content_manager());
  // The scripts run before the page's own, in the top frame but not in iframes. The null lists
  // mean no filter by address. They are added before the view loads anything, so the first page
  // gets them too.
  for (const auto& source : spec.main_frame_scripts) {
    auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    // The content manager holds its own reference after the add, so this one is released.
    webkit_user_script_unref(script);
  }
  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (spec.user_agent) webkit_settings_set_user_agent(settings.get(), spec.user_agent->c_str());
  webkit_settings_set_hardware_acceleration_policy(settings.get(), acceleration_policy());
  // getUserMedia exists only with media streams on; each request still goes through the permission hook.
  webkit_settings_set_enable_media_stream(settings.get(), TRUE);
  // window.open without a user gesture must still reach the new-window decision (which never opens a window),
  // so that the application sees it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // Tests have no capture hardware; WebKit's mock devices stand in for it.
  if (env_is_one("VELMORA_TEST_MOCK_CAPTURE")) webkit_settings_set_enable_mock_capture_devices(settings.get(), TRUE);
  // The context and the content manager can be set only at construction, so both go through
  // g_object_new together with the settings. The new view starts with a floating reference, which
  // the box takes when the view is packed; view_ itself owns nothing.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content.get(), "settings", settings.get(), nullptr));
  if (spec.webview_background) {
    GdkRGBA colour = to_gdk(*spec.webview_background);
    webkit_web_view_set_background_color(view_, &colour);
  }
  // The view is packed from the end and takes all spare space, so a menu bar added or replaced
  // later still fits above it.
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

  // The handlers get a bare pointer to this window, which does not keep it alive. Those on the
  // view are therefore cut in the destroy handler below, and on_close_request takes a shared
  // pointer before it calls out.
  g_signal_connect(window_, "delete-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                     static_cast<LxWindow*>(w)->on_close_request();
                     return TRUE;  // refused here; on_close_request destroys the window when nobody objects
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   as_callback(+[](GtkWidget*, GdkEventWindowState* e, gpointer w) -> gboolean {
                     static_cast<LxWindow*>(w)->on_window_state(e);
                     // FALSE passes the event on to GTK's own handling; the configure and focus
                     // handlers below return it for the same reason.
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event",
                   as_callback(+[](GtkWidget*, GdkEventConfigure* e, gpointer w) -> gboolean {
                     static_cast<LxWindow*>(w)->on_configure(e);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                     static_cast<LxWindow*>(w)->on_focus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", as_callback(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                     static_cast<LxWindow*>(w)->on_focus(false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(
      view_, "decide-policy",
      as_callback(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer w) -> gboolean {
        return static_cast<LxWindow*>(w)->on_decide_policy(d, t);
      }),
      this);
  // Never a second window. Targeted links come through decide-policy; window.open comes here directly.
  g_signal_connect(view_, "create",
                   as_callback(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer w) -> GtkWidget* {
                     // A missing action, request or address is passed on as an empty string, so
                     // that on_new_window_request never gets a null pointer.
                     WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
                     const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
                     static_cast<LxWindow*>(w)->on_new_window_request(uri ? uri : "");
                     // Null tells WebKit that no view was made, so window.open returns null to the
                     // script.
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view_, "permission-request",
                   as_callback(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer w) -> gboolean {
                     return static_cast<LxWindow*>(w)->on_permission(r);
                   }),
                   this);
  g_signal_connect(view_, "load-changed", as_callback(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                     static_cast<LxWindow*>(w)->on_load_changed(e);
                   }),
                   this);
  g_signal_connect(view_, "notify::title",
                   as_callback(+[](GObject*, GParamSpec*, gpointer w) { static_cast<LxWindow*>(w)->on_title(); }),
                   this);
  // Runs whether destroy() or the toolkit takes the window down. The view is disconnected first so
  // that it cannot call back during teardown, then the pointers are cleared so that later
  // operations see a closed window. The shell is told last: it may drop the last reference, so
  // nothing may touch the window after that call.
  g_signal_connect(window_, "destroy", as_callback(+[](GtkWidget*, gpointer w) {
                     auto* window = static_cast<LxWindow*>(w);
                     if (window->view_) g_signal_handlers_disconnect_by_data(window->view_, window);
                     window->window_ = nullptr;
                     window->view_ = nullptr;
                     window->box_ = nullptr;
                     window->menu_bar_ = nullptr;
                     window->shell_.window_destroyed(window);
                   }),
                   this);

  // Comes after box_ is made, because set_menu_bar destroys the bar when there is no box to hold
  // it.
  set_menu_bar(shell_.lx_menus().make_menu_bar(accelerators_.get()));
  // Shows the contents but not the window, whose visibility is decided by spec.visible at the end.
  gtk_widget_show_all(box_);

  std::string first;
  if (const auto* page = std::get_if<AppPageUrl>(&spec.url)) {
    auto base = support::Url::parse(kAppOrigin);
    // If the origin itself does not parse, resolved is empty as well, so both cases end in the
    // same error.
    auto resolved = base ? support::Url::parse(page->relative, &*base) : std::nullopt;
    if (!resolved) return fail("the page address " + page->relative + " does not resolve", ErrorCode::invalid_input);
    first = resolved->href();
  } else {
    first = std::get<support::Url>(spec.url).href();
  }
  // The load starts once the handlers are connected, so the first page also goes through
  // on_decide_policy and its load events are reported. A window that is not visible loads its page
  // all the same.
  webkit_web_view_load_uri(view_, first.c_str());
  if (spec.visible) gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

// gtk_widget_destroy runs the destroy handler before it returns, so window_ is already null
// afterwards and a second call does nothing.
void LxWindow::destroy() {
  if (!window_) return;
  GtkWidget* widget = GTK_WIDGET(window_);
  gtk_widget_destroy(widget);  // the destroy handler clears our pointers and tells the shell
}

// Takes over the bar: it is either packed or destroyed. Null removes the present bar. The bar must
// be a new widget, since the one in place is destroyed before the new one is packed.
void LxWindow::set_menu_bar(GtkWidget* bar) {
  if (!box_) {
    if (bar) gtk_widget_destroy(bar);
    return;
  }
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (!bar) return;
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  // pack_start appends to the box's child list, behind the view that is already there; moving the
  // bar to index 0 puts it first.
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  gtk_widget_show_all(bar);
}

// --- window state -----------------------------------------------------------------------------------

SavedWindow LxWindow::saved_state() const {
  // Starts from the tracked values, which on_configure does not update while the window is
  // maximized or fullscreen. A 1200 x 800 window that is then maximized is saved as 1200 x 800
  // plus the maximized flag, so it has a normal size to return to.
  SavedWindow state;
  state.width = width_;
  state.height = height_;
  state.x = x_;
  state.y = y_;
  state.maximized = maximized_;
  state.fullscreen = fullscreen_;
  if (window_) {
    if (!maximized_ && !fullscreen_) {
      gtk_window_get_size(window_, &state.width, &state.height);
      // A hidden window has no dependable position on screen, so the last tracked one is kept.
      if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_get_position(window_, &state.x, &state.y);
    }
    state.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    state.decorated = gtk_window_get_decorated(window_);
  }
  return state;
}

void LxWindow::restore(const SavedWindow& state) {
  if (!window_) return;
  gtk_window_set_decorated(window_, state.decorated ? TRUE : FALSE);
  std::vector<Rect> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    monitors.push_back(Rect{g.x, g.y, g.width, g.height});
  }
  // Monitors may have changed since the state was saved. If the saved corner is not accepted,
  // position and x_, y_ stay as they were, while size and flags are still restored.
  if (corner_on_monitor(state, monitors)) {
    // Drops the centring that build() may have set, so that the saved position applies.
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, state.x, state.y);
    x_ = state.x;
    y_ = state.y;
  }
  // The tracked values are set before the toolkit reacts. If the window ends up as saved,
  // on_configure finds no difference and reports no resize; x_ and y_ above do the same for moves.
  width_ = state.width;
  height_ = state.height;
  // The default size counts for a window not yet shown, the resize for one already on screen. Both
  // come before maximizing, so that leaving that state returns to the saved size.
  gtk_window_set_default_size(window_, state.width, state.height);
  gtk_window_resize(window_, state.width, state.height);
  if (state.maximized) gtk_window_maximize(window_);
  if (state.fullscreen) {
    fullscreen_ = true;
    gtk_window_fullscreen(window_);
  }
}

// --- toolkit events ---------------------------------------------------------------------------------

void LxWindow::on_close_request() {
  // Listeners may drop their references during the report and destroy() makes the shell forget the
  // window, so this pointer keeps the object alive to the end of the method.
  auto me = self();
  CloseRequest request;
  shell_.report_window_event(me, WindowEventKind::close_requested, &request);
  // The request lives on this stack frame and is read as soon as the report returns, so an
  // objection has to be raised during the report.
  if (!request.prevented()) destroy();
}

void LxWindow::on_window_state(GdkEventWindowState* event) {
  auto state = event->new_window_state;
  // The old value is kept because the event also comes for maximizing and minimizing, which must
  // not be reported as a fullscreen change. The fields are updated before the report, so a
  // listener that asks gets the new state.
  bool was_fullscreen = fullscreen_;
  fullscreen_ = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  maximized_ = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  iconified_ = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (was_fullscreen != fullscreen_) shell_.report_window_event(self(), WindowEventKind::fullscreen_changed);
}

void LxWindow::on_configure(GdkEventConfigure* event) {
  // Keeps width_, height_, x_ and y_ at the normal geometry that saved_state() needs.
  if (!window_ || maximized_ || fullscreen_) return;
  int w = 0, h = 0, x = 0, y = 0;
  // The window is asked instead of the event, whose size can include client-side decorations.
  // These calls use the same measures as gtk_window_resize and gtk_window_move in restore(), so
  // saving and restoring does not make the window grow.
  gtk_window_get_size(window_, &w, &h);
  gtk_window_get_position(window_, &x, &y);
  (void)event;
  // Compared before the fields are overwritten. Dragging the left edge changes both width and x,
  // so it reports resized and then moved; dragging the title bar reports moved alone.
  bool resized = w != width_ || h != height_, moved = x != x_ || y != y_;
  width_ = w;
  height_ = h;
  x_ = x;
  y_ = y;
  if (resized) shell_.report_window_event(self(), WindowEventKind::resized);
  if (moved) shell_.report_window_event(self(), WindowEventKind::moved);
}

void LxWindow::on_focus(bool in) {
  shell_.report_window_event(self(), in ? WindowEventKind::focused : WindowEventKind::unfocused);
}

// Each path answers the decision once and returns TRUE, which tells WebKit that its default
// handling is not wanted.
gboolean LxWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      auto url = support::Url::parse(uri ? uri : "");
      // An address that does not parse is refused even without a hook; with no hook, each one that
      // parses is allowed.
      bool allow = url && (!hooks_.on_navigation || hooks_.on_navigation(*url));
      if (allow)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      // Copied because the text belongs to the request, which may not outlive the answer given
      // next.
      std::string target = uri ? uri : "";
      // The decision comes first: the hook may navigate this very view.
      webkit_policy_decision_ignore(decision);
      on_new_window_request(target);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* uri_response = webkit_response_policy_decision_get_response(response);
      SoupMessageHeaders* headers = uri_response ? webkit_uri_response_get_http_headers(uri_response) : nullptr;
      // Responses without HTTP headers count as having no disposition, so the type alone decides.
      // An HTML page is shown, a type the engine cannot display is downloaded, and so is a
      // displayable one marked as an attachment.
      const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
      if (!is_attachment(disposition ? disposition : "") &&
          webkit_response_policy_decision_is_mime_type_supported(response))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_download(decision);
      return TRUE;
    }
  }
  // A decision type not handled above is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void LxWindow::on_new_window_request(const std::string& target) {
  auto url = support::Url::parse(target);
  if (!url || !hooks_.on_new_window) return;
  // window.open waits in the web process for this answer; the hook runs after it, from the loop, so that a
  // navigation it starts does not cut into the script that called window.open.
  auto me = self();
  // The task holds the window and its own copy of the address, since target may be gone when it
  // runs. The window can be closed in between, so that is checked again inside.
  ui().post([me, url = *url] {
    if (me->hooks_.on_new_window && !me->destroyed()) me->hooks_.on_new_window(url, NewWindowFeatures{});
  });
}

gboolean LxWindow::on_permission(WebKitPermissionRequest* request) {
  // Other kinds of request, such as location or notifications, are denied without asking the
  // application.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  bool audio = webkit_user_media_permission_is_for_audio_device(media);
  bool video = webkit_user_media_permission_is_for_video_device(media);
  // A media request for neither device has to be refused here: granted starts as true below, so
  // with nothing to ask it would be allowed.
  if (!audio && !video) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // Without a hook the answer is no.
  auto ask = [&](MediaCaptureKind kind) {
    return hooks_.on_media_permission && hooks_.on_media_permission(self(), kind) == PermissionAnswer::grant;
  };
  // A combined request is asked one kind at a time and allowed only when both are.
  bool granted = true;
  if (audio) granted = ask(MediaCaptureKind::microphone);
  // The camera is not asked about once the microphone has been refused, so the application may see
  // one question for a combined request.
  if (granted && video) granted = ask(MediaCaptureKind::camera);
  if (granted)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void LxWindow::on_load_changed(WebKitLoadEvent event) {
  if (!hooks_.on_page_load || !view_) return;
  // Redirects and commits are not reported. WebKit also sends the finished event after a failed
  // load, so finished does not mean that the page loaded well.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  // Read anew for each event, because a redirect can make the address at the end differ from the
  // one at the start.
  const gchar* uri = webkit_web_view_get_uri(view_);
  PageLoadEvent load{event == WEBKIT_LOAD_STARTED ? PageLoadState::started : PageLoadState::finished, uri ? uri : ""};
  hooks_.on_page_load(self(), load);
}

void LxWindow::on_title() {
  if (!hooks_.on_title_changed || !view_) return;
  const gchar* title = webkit_web_view_get_title(view_);
  hooks_.on_title_changed(self(), title ? title : "");
}

// --- operations (UI thread) -------------------------------------------------------------------------

#define VELMORA_NEED_WINDOW() \
  if (!window_) return fail("the window " + label() + " is closed", ErrorCode::not_found)

Status LxWindow::show_impl() {
  VELMORA_NEED_WINDOW();
  gtk_widget_show(GTK_WIDGET(window_));
  // Showing alone does not raise a window that is already visible; presenting brings it to the
  // front and asks for focus.
  gtk_window_present(window_);
  return {};
}

Status LxWindow::hide_impl() {
  VELMORA_NEED_WINDOW();
  // The page stays loaded and keeps its state; show_impl() brings the same window back.
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

Status LxWindow::unminimize_impl() {
  VELMORA_NEED_WINDOW();
  gtk_window_deiconify(window_);
  return {};
}

Status LxWindow::set_focus_impl() {
  VELMORA_NEED_WINDOW();
  // gtk_window_present also shows a hidden window, so setting the focus makes it visible.
  gtk_window_present(window_);
  return {};
}

Status LxWindow::set_fullscreen_impl(bool on) {
  VELMORA_NEED_WINDOW();
  // Since the flag changes here, the confirming event finds no difference and on_window_state
  // reports nothing. A change made through the window manager is reported.
  fullscreen_ = on;  // the toolkit confirms later through window-state-event
  if (on)
    gtk_window_fullscreen(window_);
  else
    gtk_window_unfullscreen(window_);
  return {};
}

Result<bool> LxWindow::is_fullscreen_impl() {
  if (!window_) return fail("the window " + label() + " is closed", ErrorCode::not_found);
  // This is the tracked flag, which can run ahead of the screen until the window manager has
  // acted.
  return fullscreen_;
}

Status LxWindow::set_badge_count_impl(std::optional<std::int64_t> count) {
  // The badge belongs to the application, not to a window, so this works after the window is
  // closed and needs just the session bus.
  GDBusConnection* bus = shell_.session_bus();
  if (!bus) return fail("no session bus for the launcher badge", ErrorCode::unavailable);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // No count sends 0 with count-visible false, which hides the badge. A count of 0 is sent as
  // visible, so it is not the same as none; 3 sends 3 and true.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value() ? TRUE : FALSE));
  std::string app_uri = std::string("application://") + kDesktopEntry;
  GErrorPtr error;
  // The null destination makes this a broadcast, so success means it was sent, not that a launcher
  // shows it. g_variant_new ends the builder and the emit call takes the floating result, so
  // neither needs freeing.
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/velmora/desktop/LauncherEntry",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", app_uri.c_str(), &props), error.out()))
    return fail("the launcher badge signal failed: " + error.message());
  return {};
}

Status LxWindow::set_content_protected_impl(bool on) {
  // X11 and Wayland offer no way to keep a window out of screenshots; the wish is kept and has no effect.
  content_protected_ = on;
  return {};
}

Status LxWindow::navigate_impl(const support::Url& url) {
  if (!view_) return fail("the window " + label() + " is closed", ErrorCode::not_found);
  // The load still passes through on_decide_policy, where the navigation hook can refuse it.
  // Success means the load was requested, not that the page arrived.
  webkit_web_view_load_uri(view_, url.href().c_str());
  return {};
}

Status LxWindow::eval_impl(const std::string& script) {
  if (!view_) return fail("the window " + label() + " is closed", ErrorCode::not_found);
  // The explicit length lets the script contain null characters. The null world name selects the
  // page's own script world. With no callback, the result and script errors are dropped, so
  // success means just that the script was handed over.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status LxWindow::set_zoom_impl(double factor) {
  if (!view_) return fail("the window " + label() + " is closed", ErrorCode::not_found);
  // Written as a negated comparison so that NaN is rejected along with zero and negative factors.
  // A factor of 1.0 is normal size.
  if (!(factor > 0)) return fail("the zoom factor must be positive", ErrorCode::invalid_input);
  webkit_web_view_set_zoom_level(view_, factor);
  return {};
}

Result<support::Url> LxWindow::url_impl() {
  if (!view_) return fail("the window " + label() + " is closed", ErrorCode::not_found);
  // Null until the view has an address; the parse then decides between a result and the
  // unavailable error.
  const gchar* uri = webkit_web_view_get_uri(view_);
  auto url = support::Url::parse(uri ? uri : "");
  if (!url) return fail("the page has no address", ErrorCode::unavailable);
  return *url;
}

#undef VELMORA_NEED_WINDOW

}  // namespace velmora::platform::lx
