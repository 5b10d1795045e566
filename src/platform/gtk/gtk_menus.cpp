/*
 * Builds GTK menus, menu bars and tray icons from toolkit-neutral menu entries and turns
 * activations back into events. One item can have several widgets at once, for example one per
 * window's menu bar and one in the tray; the item tracks them in widgets_ and keeps their check
 * marks equal. An activation enters on_activate, which either performs a built-in action on a
 * window or the application, or passes the item's id through dispatch to the registered handlers.
 * Items, bars and trays are made on the main thread, and calls from elsewhere are refused with
 * wrong_thread; the handler list has its own mutex.
 */
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "platform/gtk/gtk_shell.hpp"

namespace velmora::platform::gtk {

namespace {

// Key under which a widget stores a pointer to its item. The destructor clears it, so a signal
// handler can tell a live item from a gone one by comparing this value with its own data argument.
constexpr const char* kItemKey = "velmora-menu-item";

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which the bytes of non-ASCII UTF-8 text can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Key names as menus write them, to the toolkit's key names.
std::string gdk_key_name(const std::string& key) {
  // The left column must be in lower case, because the lookup compares it with the lowered name.
  // The right column is case-sensitive, as the toolkit expects it.
  static const std::pair<const char*, const char*> names[] = {{"plus", "plus"},         {"+", "plus"},
                                                              {"-", "minus"},           {"minus", "minus"},
                                                              {"=", "equal"},           {"equal", "equal"},
                                                              {",", "comma"},           {".", "period"},
                                                              {"/", "slash"},           {";", "semicolon"},
                                                              {"'", "apostrophe"},      {"[", "bracketleft"},
                                                              {"]", "bracketright"},    {"\\", "backslash"},
                                                              {"`", "grave"},           {"space", "space"},
                                                              {"enter", "Return"},      {"return", "Return"},
                                                              {"tab", "Tab"},           {"escape", "Escape"},
                                                              {"esc", "Escape"},        {"backspace", "BackSpace"},
                                                              {"delete", "Delete"},     {"up", "Up"},
                                                              {"down", "Down"},         {"left", "Left"},
                                                              {"right", "Right"},       {"home", "Home"},
                                                              {"end", "End"},           {"pageup", "Page_Up"},
                                                              {"pagedown", "Page_Down"}};
  auto name = lower(key);
  for (const auto& [from, to] : names)
    if (name == from) return to;
  // Function keys need a capital F: "f11" and "F11" both give "F11". A lone "f" is too short for
  // this branch and stays a letter key.
  if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit))
    return "F" + name.substr(1);
  // A single character is returned in lower case, so "W" gives "w" and does not suggest Shift.
  // Longer names not in the table go through with their original spelling, and the toolkit's
  // parser decides whether they exist.
  return name.size() == 1 ? name : key;
}

}  // namespace

// Translates text such as "CmdOrCtrl+Shift+T" into a key and modifier mask by building the
// toolkit's own notation, here "<Control><Shift>t", and letting gtk_accelerator_parse read it. The
// last part is the key and the parts before it must be known modifiers, otherwise the result is
// false. Outputs are meaningful only when it returns true.
bool parse_accelerator(const std::string& text, guint& key, GdkModifierType& modifiers) {
  std::vector<std::string> parts;
  std::string part;
  // "+" is both the separator and a key ("CmdOrCtrl++" or "CmdOrCtrl+Plus").
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "+" separates only when some text has been collected before it. In "CmdOrCtrl++" the first
    // "+" closes "CmdOrCtrl"; the second finds part empty and becomes the key itself, giving the
    // parts "CmdOrCtrl" and "+".
    if (text[i] == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += text[i];
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return false;
  std::string gtk_text;
  // Stops before the last part, which is the key. With a single part such as "F11" the loop does
  // not run and the accelerator has no modifiers.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto modifier = lower(parts[i]);
    if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "cmd" || modifier == "command" ||
        modifier == "ctrl" || modifier == "control")
      gtk_text += "<Control>";
    else if (modifier == "shift")
      gtk_text += "<Shift>";
    else if (modifier == "alt" || modifier == "option")
      gtk_text += "<Alt>";
    else if (modifier == "super" || modifier == "meta")
      gtk_text += "<Super>";
    else
      return false;
  }
  gtk_text += gdk_key_name(parts.back());
  gtk_accelerator_parse(gtk_text.c_str(), &key, &modifiers);
  // The toolkit's parser reports text it cannot read by setting the key to 0.
  return key != 0;
}

// --- items ------------------------------------------------------------------------------------------

GtkMenuItemImpl::GtkMenuItemImpl(GtkShell& shell, std::string id, std::string text, bool enabled, bool check,
                                 bool checked, std::optional<std::string> accelerator, StandardAction action)
    : shell_(shell),
      id_(std::move(id)),
      text_(std::move(text)),
      enabled_(enabled),
      check_(check),
      checked_(checked),
      accelerator_(std::move(accelerator)),
      action_(action) {}

// Widgets can outlive the item, and their signal handlers still hold its address. Clearing the
// stored pointer makes on_activate and the destroy handler return before they touch the freed
// item.
GtkMenuItemImpl::~GtkMenuItemImpl() {
  for (auto* widget : widgets_) g_object_set_data(G_OBJECT(widget), kItemKey, nullptr);
}

// Creates one more widget for this item and records it in widgets_, from where later state changes
// reach it. The caller puts it into a menu; the item holds a plain pointer that the destroy
// handler removes.
GtkWidget* GtkMenuItemImpl::make_widget(GtkAccelGroup* accelerators) {
  GtkWidget* widget =
      check_ ? gtk_check_menu_item_new_with_mnemonic(text_.c_str()) : gtk_menu_item_new_with_mnemonic(text_.c_str());
  // The initial state is set before "activate" is connected. Setting a check item active emits
  // that signal, so the other order would report a click that nobody made.
  if (check_) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked_);
  gtk_widget_set_sensitive(widget, enabled_);
  guint key = 0;
  GdkModifierType modifiers{};
  // Without an accelerator group, as for tray menus, or with text that cannot be parsed, the item
  // is still made but has no shortcut.
  if (accelerator_ && accelerators && parse_accelerator(*accelerator_, key, modifiers))
    gtk_widget_add_accelerator(widget, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
  g_object_set_data(G_OBJECT(widget), kItemKey, this);
  g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
  widgets_.push_back(widget);
  // Drops the widget from widgets_ when it is destroyed, so that set_checked and on_activate do
  // not follow a dangling pointer. The comparison with data comes first because the item may have
  // been destroyed before the widget.
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                     auto* item = static_cast<GtkMenuItemImpl*>(g_object_get_data(G_OBJECT(gone), kItemKey));
                     if (item != data) return;
                     std::erase(item->widgets_, gone);
                   }),
                   this);
  return widget;
}

// Handles activation by mouse, keyboard or shortcut for any widget of the item. The check state is
// settled first, so handlers reached through dispatch already see the new value. Actions that need
// a window are handled last, after one has been chosen.
void GtkMenuItemImpl::on_activate(GtkMenuItem* widget, gpointer data) {
  auto* item = static_cast<GtkMenuItemImpl*>(g_object_get_data(G_OBJECT(widget), kItemKey));
  if (item != data) return;  // the item object is gone
  if (item->check_) {
    // The toolkit has already toggled this widget when the handler runs, so its state is read and
    // not inverted here.
    item->checked_ = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    // Other copies of the item (another window's menu bar, the tray) follow without emitting again.
    for (auto* other : item->widgets_) {
      if (other == GTK_WIDGET(widget)) continue;
      // Setting the other copy active would emit "activate" on it and re-enter this function,
      // dispatching one click several times. Blocking matches on both function and data, so the
      // item must be the same pointer that was passed on connecting.
      g_signal_handlers_block_by_func(other, reinterpret_cast<gpointer>(on_activate), item);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(other), item->checked_);
      g_signal_handlers_unblock_by_func(other, reinterpret_cast<gpointer>(on_activate), item);
    }
  }
  auto& shell = item->shell_;
  switch (item->action_) {
    case StandardAction::none:
      shell.gtk_menus().dispatch(item->id_);
      return;
    case StandardAction::quit:
      shell.exit(0);
      return;
    default:
      break;
  }
  std::shared_ptr<GtkWebWindow> target;
  // The first window is taken as a fallback and an active one replaces it. With windows A, B and C
  // where B is active, the target goes from A to B and stays there; if none is active, A is used.
  for (const auto& window : shell.windows())
    if (!target || (window->gtk_window() && gtk_window_is_active(window->gtk_window()))) target = window;
  if (!target || !target->gtk_window()) return;
  auto* view = target->web_view();
  switch (item->action_) {
    case StandardAction::close_window: {
      // The standard close: the window receives a delete event, refused and reported like the close button.
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(target->gtk_window()));
      // The GDK window exists only once the widget is realized; before that there is nothing to
      // send the event to.
      if (surface) {
        GdkEvent* event = gdk_event_new(GDK_DELETE);
        // gdk_event_free releases the event's window, so the event needs a reference of its own.
        // Without it the real window would lose one reference on each close request.
        event->any.window = GDK_WINDOW(g_object_ref(surface));
        event->any.send_event = TRUE;
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
      return;
    }
    case StandardAction::cut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      return;
    case StandardAction::copy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      return;
    case StandardAction::paste:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      return;
    case StandardAction::select_all:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      return;
    case StandardAction::toggle_fullscreen: {
      // A failed state query counts as not fullscreen, so the item then asks for fullscreen.
      auto on = target->is_fullscreen();
      (void)target->set_fullscreen(!(on && *on));
      return;
    }
    case StandardAction::minimize:
      gtk_window_iconify(target->gtk_window());
      return;
    default:
      return;
  }
}

// Changes the state from code. The activation handler is blocked around each widget's update, so
// this does not produce a menu event as a click would. With no widgets yet the value is just
// stored, and make_widget applies it later.
Status GtkMenuItemImpl::set_checked(bool checked) {
  if (!shell_.is_main_thread()) return fail("menu items live on the main thread", ErrorCode::wrong_thread);
  if (!check_) return fail("not a check item", ErrorCode::invalid_input);
  checked_ = checked;
  for (auto* widget : widgets_) {
    g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
    g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_activate), this);
  }
  return {};
}

// --- menus ------------------------------------------------------------------------------------------

namespace {

void append_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators);

// Recurses through build_menu and append_entries, so submenus can nest to any depth. The
// accelerator group is passed down so that nested items get their shortcuts too.
GtkWidget* submenu_widget(const Submenu& submenu, GtkAccelGroup* accelerators) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(submenu.text.c_str());
  gtk_widget_set_sensitive(item, submenu.enabled);
  GtkWidget* menu = build_menu(submenu.entries, accelerators);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  return item;
}

void append_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators) {
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    if (auto* item = std::get_if<MenuItemRef>(&entry.value)) {
      auto* ours = dynamic_cast<GtkMenuItemImpl*>(item->get());
      // An item that is not this toolkit's implementation cannot make a widget and is left out;
      // the remaining entries are still added.
      if (!ours) continue;
      widget = ours->make_widget(accelerators);
      // The widget keeps its item alive: menu texts and ids stay valid as long as something shows them.
      auto* keep = new MenuItemRef(*item);
      // The heap copy of the shared pointer belongs to the widget, and the toolkit calls the
      // deleter when it drops the widget's data. If that was the last reference, the item is
      // destroyed at that moment.
      g_object_set_data_full(G_OBJECT(widget), "velmora-menu-item-ref", keep,
                             [](gpointer data) { delete static_cast<MenuItemRef*>(data); });
    } else if (std::holds_alternative<Separator>(entry.value)) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = submenu_widget(std::get<Submenu>(entry.value), accelerators);
    }
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

// Returns a new menu that the caller must attach to something, as submenu_widget and create_tray
// do. A null accelerator group gives a menu without shortcuts.
GtkWidget* build_menu(const std::vector<MenuEntry>& entries, GtkAccelGroup* accelerators) {
  GtkWidget* menu = gtk_menu_new();
  if (accelerators) gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  append_entries(GTK_MENU_SHELL(menu), entries, accelerators);
  return menu;
}

// The indicators are released before their icon files are removed, because they refer to those
// files by path. Removal errors are ignored, as a leftover file should not disturb shutdown.
GtkMenus::~GtkMenus() {
  trays_.clear();
  std::error_code ec;
  for (const auto& file : tray_icon_files_) std::filesystem::remove(file, ec);
}

Result<MenuItemRef> GtkMenus::new_item(std::string id, std::string text, bool enabled,
                                       std::optional<std::string> accelerator) {
  if (!shell_.is_main_thread()) return fail("menu items are made on the main thread", ErrorCode::wrong_thread);
  return std::make_shared<GtkMenuItemImpl>(shell_, std::move(id), std::move(text), enabled, false, false,
                                           std::move(accelerator));
}

Result<MenuItemRef> GtkMenus::new_check_item(std::string id, std::string text, bool enabled, bool checked,
                                             std::optional<std::string> accelerator) {
  if (!shell_.is_main_thread()) return fail("menu items are made on the main thread", ErrorCode::wrong_thread);
  return std::make_shared<GtkMenuItemImpl>(shell_, std::move(id), std::move(text), enabled, true, checked,
                                           std::move(accelerator));
}

// Builds the menu bar with Turkish labels whose items carry a StandardAction. on_activate carries
// these actions out itself, so the "__" ids do not reach the menu event handlers. An underscore in
// a label marks the next letter as its mnemonic: "Çı_k" is reached with k.
Result<MenuBar> GtkMenus::default_menu_bar() {
  if (!shell_.is_main_thread()) return fail("menus are made on the main thread", ErrorCode::wrong_thread);
  auto standard = [this](const char* id, const char* text, std::optional<std::string> accelerator,
                         StandardAction action) {
    return MenuEntry{MenuItemRef(
        std::make_shared<GtkMenuItemImpl>(shell_, id, text, true, false, false, std::move(accelerator), action))};
  };
  MenuBar bar;
  bar.menus.push_back(
      Submenu{"_Dosya",
              true,
              {standard("__close_window", "Pencereyi _Kapat", "CmdOrCtrl+W", StandardAction::close_window),
               MenuEntry{Separator{}}, standard("__quit", "Çı_k", "CmdOrCtrl+Q", StandardAction::quit)}});
  // The web view already answers the editing keys itself; these items carry no accelerators of their own.
  bar.menus.push_back(
      Submenu{"Düz_en",
              true,
              {standard("__cut", "_Kes", std::nullopt, StandardAction::cut),
               standard("__copy", "K_opyala", std::nullopt, StandardAction::copy),
               standard("__paste", "_Yapıştır", std::nullopt, StandardAction::paste), MenuEntry{Separator{}},
               standard("__select_all", "Tümünü _Seç", std::nullopt, StandardAction::select_all)}});
  bar.menus.push_back(Submenu{
      "_Görüntü", true, {standard("__toggle_fullscreen", "_Tam Ekran", "F11", StandardAction::toggle_fullscreen)}});
  bar.menus.push_back(Submenu{
      "_Pencere", true, {standard("__minimize", "_Simge Durumuna Küçült", "CmdOrCtrl+M", StandardAction::minimize)}});
  return bar;
}

// The bar is stored before the windows are updated because make_menu_bar reads bar_.
Status GtkMenus::set_app_menu(MenuBar bar) {
  if (!shell_.is_main_thread()) return fail("menus are set on the main thread", ErrorCode::wrong_thread);
  bar_ = std::move(bar);
  shell_.install_menu_bars();
  return {};
}

// Makes a fresh widget tree on each call, since a widget can have only one parent and each window
// needs its own bar. The items behind the widgets are shared between the bars. Returns null while
// no menu has been set.
GtkWidget* GtkMenus::make_menu_bar(GtkAccelGroup* accelerators) {
  if (!bar_) return nullptr;
  GtkWidget* widget = gtk_menu_bar_new();
  for (const auto& submenu : bar_->menus) {
    std::vector<MenuEntry> one{MenuEntry{submenu}};
    append_entries(GTK_MENU_SHELL(widget), one, accelerators);
  }
  return widget;
}

void GtkMenus::add_menu_event_handler(MenuEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

// Handlers are copied under the lock and called after it is released, so a handler may register
// another one without blocking on handlers_mutex_. A handler added during a dispatch first sees
// the next event.
void GtkMenus::dispatch(const std::string& id) {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    handlers = handlers_;
  }
  auto app = shell_.handle();
  for (const auto& handler : handlers)
    if (handler) handler(app, id);
}

// Checks the pixels, writes them as a PNG file and then creates the indicator that shows the file.
// Nothing is registered if a check or the write fails.
Status GtkMenus::create_tray(TraySpec spec) {
  if (!shell_.is_main_thread()) return fail("the tray is made on the main thread", ErrorCode::wrong_thread);
  const auto& icon = spec.icon;
  // Four bytes per pixel without row padding: a 32 by 32 icon needs exactly 4096 bytes. The
  // product is computed in size_t so that large dimensions do not wrap at 32 bits.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return fail("the tray icon is not RGBA of its size", ErrorCode::invalid_input);
  // The indicator takes an icon file, not pixels.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  std::string safe_id;
  // The id becomes part of a file name, so anything but letters and digits turns into "_":
  // "main/tray" gives "tray-main_tray.png" and cannot lead into another directory.
  for (char c : spec.id) safe_id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  auto file = (std::filesystem::path(shell_.tray_icon_dir()) / ("tray-" + safe_id + ".png")).string();
  GErrorPtr error;
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr))
    return fail(std::string("cannot write the tray icon: ") + error.message());
  tray_icon_files_.push_back(file);

  auto indicator = GObjectPtr<GObject>::adopt(
      G_OBJECT(app_indicator_new(spec.id.c_str(), file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)));
  auto* tray = APP_INDICATOR(indicator.get());
  app_indicator_set_icon_full(tray, file.c_str(), spec.tooltip.c_str());
  app_indicator_set_title(tray, spec.tooltip.c_str());
  // The indicator opens its menu on any click, which is what both the left and right click ask for.
  GtkWidget* menu = build_menu(spec.menu, nullptr);
  // Menu widgets start hidden, so without this call the indicator's menu would have no visible
  // entries.
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  // Keeps the indicator alive after this function returns; dropping the last reference would take
  // the tray icon away.
  trays_.push_back(std::move(indicator));
  // The handler joins the common list, so it also receives the ids of items activated in the menu
  // bars, not just those in this tray menu.
  if (spec.on_menu_event) add_menu_event_handler(std::move(spec.on_menu_event));
  return {};
}

}  // namespace velmora::platform::gtk
