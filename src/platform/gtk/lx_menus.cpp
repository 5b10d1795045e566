// Menus, the default menu bar, accelerators and the tray (Ayatana AppIndicator).
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>

#include "platform/gtk/lx_shell.hpp"

namespace velmora::platform::lx {

namespace {

// Turns the program's menu entries into GTK 3 widgets and brings clicks back as calls. One
// LxMenuItem can back several widgets, for instance in the menu bars of different windows and in a
// tray menu; its widgets_ list keeps their check marks equal, and syncing_ tells the item's own
// changes from the user's. A click reaches activated(), which either performs a standard action on
// a window or hands the item's id to the handlers through LxMenus::dispatch. Building and changing
// menus belongs to the main thread, while the handler list has its own mutex.
constexpr const char* kItemKey = "velmora-item";

// Each widget keeps its item alive: the caller may drop its references once the menu is built.
struct ItemLink {
  // A strong reference, owned by the widget. The item holds its widgets as plain pointers, so the
  // two do not keep each other alive in a cycle.
  std::shared_ptr<LxMenuItem> item;
};

}  // namespace

// --- items ------------------------------------------------------------------------------------------

LxMenuItem::LxMenuItem(LxShell& shell, std::string id, std::string text, bool enabled, bool check, bool checked,
                       std::optional<std::string> accelerator, StandardAction action)
    : shell_(shell),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      check_(check),
      checked_(checked),
      accelerator_(std::move(accelerator)),
      action_(action) {}

LxMenuItem::~LxMenuItem() {
  for (GtkWidget* widget : widgets_) g_object_set_data(G_OBJECT(widget), kItemKey, nullptr);
}

// Every call makes a further widget for the same item, with the item's current check state. The
// item must already be owned by a shared_ptr, since shared_from_this() is used below. The widget
// comes back floating, and the menu it is appended to takes it over.
GtkWidget* LxMenuItem::make_widget(GtkAccelGroup* accelerators) {
  GtkWidget* widget =
      check_ ? gtk_check_menu_item_new_with_label(text_.c_str()) : gtk_menu_item_new_with_label(text_.c_str());
  if (check_) {
    // A new check widget starts unchecked, so switching it on emits "activate"; syncing_ marks
    // that as the item's own change, not a click.
    syncing_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_ ? TRUE : FALSE);
    syncing_ = false;
  }
  gtk_widget_set_sensitive(widget, enabled_ ? TRUE : FALSE);
  if (accelerator_ && accelerators) {
    // The shortcut is translated twice: "CmdOrCtrl+W" becomes "<Control>w", which GTK then parses
    // into a key value and a modifier mask. If either step fails, the item is still made, just
    // without a shortcut.
    if (auto parsed = gtk_accelerator(*accelerator_)) {
      guint key = 0;
      GdkModifierType modifiers{};
      gtk_accelerator_parse(parsed->c_str(), &key, &modifiers);
      // The shortcut emits the same "activate" signal as a click, so both end in activated().
      if (key != 0) gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
    }
  }
  // The widget owns the link and deletes it through this callback when its data is released, which
  // gives up its reference to the item.
  g_object_set_data_full(G_OBJECT(widget), kItemKey, new ItemLink{shared_from_this()},
                         [](gpointer data) { delete static_cast<ItemLink*>(data); });
  g_signal_connect(widget, "activate", as_callback(+[](GtkMenuItem* w, gpointer) {
                     // The shared_ptr is copied out of the link first. A handler may replace the
                     // menu and so destroy this widget and its link; the copy keeps the item alive
                     // until activated() returns.
                     auto* link = static_cast<ItemLink*>(g_object_get_data(G_OBJECT(w), kItemKey));
                     if (auto item = link ? link->item : nullptr) item->activated(GTK_WIDGET(w));
                   }),
                   nullptr);
  // A destroyed widget must leave widgets_, or the loops that update check marks would touch a
  // dead pointer. Erasing a widget that is no longer listed does nothing.
  g_signal_connect(widget, "destroy", as_callback(+[](GtkWidget* w, gpointer) {
                     auto* link = static_cast<ItemLink*>(g_object_get_data(G_OBJECT(w), kItemKey));
                     if (auto item = link ? link->item : nullptr)
                       item->widgets_.erase(std::remove(item->widgets_.begin(), item->widgets_.end(), w),
                                            item->widgets_.end());
                   }),
                   nullptr);
  widgets_.push_back(widget);
  return widget;
}

// Reached for clicks and shortcuts alike. The check state is settled before the id is dispatched,
// so a handler already sees the new state on the item.
void LxMenuItem::activated(GtkWidget* widget) {
  // gtk_check_menu_item_set_active emits "activate" when it changes the state. Without this
  // return, updating one widget from another would run the handlers again.
  if (syncing_) return;
  if (check_) {
    // GTK flips the check mark before connected handlers run, so this reads the state after the
    // click.
    checked_ = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    // The item's other widgets follow without firing again.
    syncing_ = true;
    for (GtkWidget* other : widgets_)
      if (other != widget) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), checked_ ? TRUE : FALSE);
    syncing_ = false;
  }
  // Items without a standard action belong to the program: their id goes to the handlers. Standard
  // actions are carried out below and are not dispatched.
  if (action_ == StandardAction::none) {
    shell_.lx_menus().dispatch(id_);
    return;
  }
  // Predefined items act on the window they belong to, else on the first window.
  std::shared_ptr<LxWindow> target;
  // In GTK 3 a GtkMenu sits in a popup window of its own, so an item inside a dropdown has that
  // popup as its toplevel and not the application window. The search for the active window below
  // covers this case.
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  for (auto& window : shell_.windows())
    if (GTK_WIDGET(window->gtk_window()) == top) target = window;
  if (!target)
    for (auto& window : shell_.windows())
      if (!window->destroyed() && gtk_window_is_active(window->gtk_window())) target = window;
  // With no match and no active window, as can happen for a tray click while another program has
  // the focus, the first window is used. With no windows at all target stays empty, and the window
  // actions below do nothing.
  if (!target && !shell_.windows().empty()) target = shell_.windows().front();
  WebKitWebView* view = target ? target->web_view() : nullptr;
  GtkWindow* gtk_window = target ? target->gtk_window() : nullptr;
  switch (action_) {
    case StandardAction::quit:
      // Quitting needs no target, so it works without any window.
      shell_.exit(0);
      break;
    case StandardAction::close_window:
      // The same path as the title bar's close button, so that the window-event hook can refuse it.
      if (gtk_window) gtk_window_close(gtk_window);
      break;
    case StandardAction::cut:
      if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardAction::copy:
      if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardAction::paste:
      if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardAction::select_all:
      if (view) webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardAction::toggle_fullscreen:
      if (target) {
        // A failed query counts as "not full screen", so the action then asks for full screen.
        auto on = target->is_fullscreen();
        (void)target->set_fullscreen(!(on && *on));
      }
      break;
    case StandardAction::minimize:
      if (gtk_window) gtk_window_iconify(gtk_window);
      break;
    // Already handled by the return above; the case keeps the switch complete.
    case StandardAction::none:
      break;
  }
}

// A change made by the program: all of the item's widgets follow, but no handler is called, unlike
// after a click.
Status LxMenuItem::set_checked(bool checked) {
  if (!shell_.is_main_thread()) return fail("menu items live on the main thread", ErrorCode::wrong_thread);
  if (!check_) return fail("the item " + id_ + " is not a check item", ErrorCode::invalid_input);
  // Stored as well as shown, because make_widget reads it for widgets built later.
  checked_ = checked;
  syncing_ = true;
  for (GtkWidget* widget : widgets_)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked ? TRUE : FALSE);
  syncing_ = false;
  return {};
}

// --- menus ------------------------------------------------------------------------------------------

GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators) {
  GtkWidget* menu = gtk_menu_new();
  // Submenus get the same group through the recursion below. The tray passes null, and its items
  // then have no shortcuts.
  if (accelerators) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<MenuItemRef>(&entry.value)) {
      // The entry holds the platform-neutral item type. Null items and items of another
      // implementation cannot make a GTK widget and are left out.
      auto* lx_item = dynamic_cast<LxMenuItem*>(item->get());
      if (!lx_item) continue;
      widget = lx_item->make_widget(accelerators);
    } else if (std::get_if<Separator>(&entry.value)) {
      widget = gtk_separator_menu_item_new();
    } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
      widget = gtk_menu_item_new_with_label(sub->text.c_str());
      gtk_widget_set_sensitive(widget, sub->enabled ? TRUE : FALSE);
      // Nested submenus are built first and handed over whole; the parent item takes ownership of
      // the submenu.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(sub->entries, accelerators));
    }
    if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

// A GtkMenu is also held by its own popup window, so giving up our reference would not end it.
// Destroying it explicitly runs the items' "destroy" handlers and lets their links go.
LxMenus::~LxMenus() {
  for (auto& menu : tray_menus_) gtk_widget_destroy(menu.get());
}

// No widget exists yet; one is made each time a menu holding the item is built.
Result<MenuItemRef> LxMenus::new_item(std::string id, std::string text, bool enabled,
                                      std::optional<std::string> accelerator) {
  if (!shell_.is_main_thread()) return fail("menu items are made on the main thread", ErrorCode::wrong_thread);
  return MenuItemRef(std::make_shared<LxMenuItem>(shell_, std::move(id), std::move(text), enabled, false, false,
                                                  std::move(accelerator)));
}

// Differs from new_item in the check flag, which makes make_widget choose a check widget and lets
// set_checked succeed.
Result<MenuItemRef> LxMenus::new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                            std::optional<std::string> accelerator) {
  if (!shell_.is_main_thread()) return fail("menu items are made on the main thread", ErrorCode::wrong_thread);
  return MenuItemRef(std::make_shared<LxMenuItem>(shell_, std::move(id), std::move(text), enabled, true, checked,
                                                  std::move(accelerator)));
}

Result<MenuBar> LxMenus::default_menu_bar() {
  if (!shell_.is_main_thread()) return fail("menus are made on the main thread", ErrorCode::wrong_thread);
  // Builds enabled, non-check entries that carry a standard action, so activated() handles them
  // itself and their ids do not reach the handlers.
  auto item = [&](const char* id, const char* text, std::optional<std::string> accel, StandardAction action) {
    return MenuEntry{
        MenuItemRef(std::make_shared<LxMenuItem>(shell_, id, text, true, false, false, std::move(accel), action))};
  };
  MenuBar bar;
  bar.menus.push_back(Submenu{"File",
                              true,
                              {item("close_window", "Close Window", "CmdOrCtrl+W", StandardAction::close_window),
                               MenuEntry{Separator{}}, item("quit", "Quit", "CmdOrCtrl+Q", StandardAction::quit)}});
  bar.menus.push_back(Submenu{
      "Edit",
      true,
      {item("cut", "Cut", std::nullopt, StandardAction::cut), item("copy", "Copy", std::nullopt, StandardAction::copy),
       item("paste", "Paste", std::nullopt, StandardAction::paste), MenuEntry{Separator{}},
       item("select_all", "Select All", std::nullopt, StandardAction::select_all)}});
  bar.menus.push_back(Submenu{
      "View", true, {item("toggle_fullscreen", "Toggle Full Screen", "F11", StandardAction::toggle_fullscreen)}});
  bar.menus.push_back(Submenu{"Window", true, {item("minimize", "Minimize", std::nullopt, StandardAction::minimize)}});
  // Without entries this menu gets no dropdown from make_menu_bar; its title still appears.
  bar.menus.push_back(Submenu{"Help", true, {}});
  return bar;
}

Status LxMenus::set_app_menu(MenuBar bar) {
  if (!shell_.is_main_thread()) return fail("menus are set on the main thread", ErrorCode::wrong_thread);
  // Stored before the bars are installed, since make_menu_bar builds from bar_. Items of the old
  // bar live on as long as a widget or the caller holds them.
  bar_ = std::move(bar);
  shell_.install_menu_bars();
  return {};
}

GtkWidget* LxMenus::make_menu_bar(GtkAccelGroup* accelerators) {
  // No bar has been set: the caller gets null and must cope with having no widget.
  if (!bar_) return nullptr;
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : bar_->menus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
    gtk_widget_set_sensitive(top, sub.enabled ? TRUE : FALSE);
    if (!sub.entries.empty()) gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_menu(sub.entries, accelerators));
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void LxMenus::add_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

// Handlers run in the order they were added, on the calling thread, and each one receives every
// id.
void LxMenus::dispatch(const std::string& id) {
  std::vector<MenuEventHandler> handlers;
  {
    // The list is copied so that handlers run without the lock. A handler may therefore add
    // another one without a deadlock; the new one is first called for the next event.
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  auto app = shell_.handle();
  for (auto& handler : handlers)
    if (handler) handler(app, id);
}

// --- the tray ---------------------------------------------------------------------------------------

Status LxMenus::create_tray(TraySpec spec) {
  if (!shell_.is_main_thread()) return fail("the tray is made on the main thread", ErrorCode::wrong_thread);
  if (spec.id.empty()) return fail("the tray needs an id", ErrorCode::invalid_input);
  const Image& icon = spec.icon;
  // Four bytes per pixel with no row padding: a 16 by 16 icon needs exactly 1024 bytes. The
  // product is formed in size_t, so it does not wrap at 32 bits.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return fail("the tray icon is not an RGBA image", ErrorCode::invalid_input);
  // The indicator takes its icon by file name: the image is written where only this user can reach it.
  std::string safe_id;
  // Keeps slashes and dots of the id out of the file name, so the file stays directly in the
  // runtime folder. "Main.1" becomes "_ain_1", as capitals are replaced too.
  for (char c : spec.id) safe_id.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ? c : '_');
  auto file = shell_.runtime_file_dir() / ("tray-" + safe_id + ".png");
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  // The pixbuf holds its own reference to the bytes, so ours can go at once.
  g_bytes_unref(bytes);
  GErrorPtr error;
  if (!pixbuf || !gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
    return fail("the tray icon cannot be written: " + error.message());

  // This joins the common handler list: it hears about items of the menu bar as well as those of
  // this tray, and has to tell them apart by id.
  if (spec.on_menu_event) add_menu_event_handler(spec.on_menu_event);
  AppIndicator* indicator = app_indicator_new(spec.id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("the tray indicator cannot be made");
  app_indicator_set_icon_full(indicator, file.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  // The new menu is floating; retain() sinks it, so that it is ours before the indicator takes its
  // own reference.
  auto held = GObjectPtr<GtkWidget>::retain(build_menu(spec.menu, nullptr));
  GtkWidget* menu = held.get();
  // GTK 3 widgets start hidden, and the entries would be missing from the menu without this.
  gtk_widget_show_all(menu);
  // The indicator shows its menu on any click; there is no separate left-click action to choose.
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Kept for the destructor, which has to destroy the menu explicitly.
  tray_menus_.push_back(std::move(held));
  trays_.push_back(GObjectPtr<GObject>::adopt(G_OBJECT(indicator)));
  return {};
}

}  // namespace velmora::platform::lx
