/* The bare WebKitGTK reference for the benchmarks: one window, one web view with the application's WebKit
 * settings, and a script message handler with reply ("bench") that answers the message it gets, for the raw
 * page-to-native round trip. Closing the window hides it, as the application does.
 *
 *   reference URL
 *
 * Environment: VELMORA_TEST_NO_SANDBOX=1 turns the web-process sandbox off (needed as root), as for the
 * application; BENCH_HW_POLICY=never|always sets the hardware-acceleration policy (default: the application's
 * choice, "never" without a GPU render node).
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_reply_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  (void)manager;
  (void)data;
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_hide(window);
  return TRUE;
}

/* As the application chooses: without a GPU render node, compositing in software costs more than it gives. */
static gboolean has_render_node(void) {
  GDir* dir = g_dir_open("/dev/dri", 0, NULL);
  if (dir == NULL) return FALSE;
  gboolean found = FALSE;
  const char* name;
  while (!found && (name = g_dir_read_name(dir)) != NULL) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

static gboolean on_term(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: reference URL\n");
    return 2;
  }
  const char* base = g_get_user_data_dir();
  char* data_dir = g_build_filename(base, "velmora-bench-reference", NULL);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), "velmora-bench-reference", NULL);
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  const char* no_sandbox = getenv("VELMORA_TEST_NO_SANDBOX");
  webkit_web_context_set_sandbox_enabled(context, !(no_sandbox != NULL && strcmp(no_sandbox, "1") == 0));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_reply_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);

  WebKitSettings* settings = webkit_settings_new();
  const char* policy = getenv("BENCH_HW_POLICY");
  if ((policy == NULL && !has_render_node()) || (policy != NULL && strcmp(policy, "never") == 0)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else if (strcmp(policy, "always") == 0) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_user_agent(settings,
                                 "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
                                 "Gecko) VelmoraDeveriDesktop/1.0.5");

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, NULL));
  GdkRGBA background = {10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Velmora Reference");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();

  gtk_widget_destroy(window);
  g_object_unref(content);
  g_object_unref(settings);
  g_object_unref(context);
  g_object_unref(data);
  g_free(data_dir);
  g_free(cache_dir);
  return 0;
}
