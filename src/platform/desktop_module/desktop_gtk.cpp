#include "platform/desktop_module/desktop_gtk.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

namespace platform::desktop {

class Window {
 public:
  explicit Window(GtkWidget* widget) : widget(widget) {}
  GtkWidget* widget;
};

class WebView {
 public:
  explicit WebView(GtkWidget* widget) : widget(GTK_WIDGET(g_object_ref(widget))) {}
  ~WebView() { g_object_unref(widget); }
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;
  GtkWidget* widget;
};

class Tray {
 public:
  Tray(AppIndicator* indicator, GtkWidget* menu) : indicator(indicator), menu(menu) {}
  ~Tray() {
    g_object_unref(indicator);
    g_object_unref(menu);
  }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  AppIndicator* indicator;
  GtkWidget* menu;
};

namespace {

std::atomic<bool> gtk_ready{false};

// The loop's handler; set and called on the main thread only.
std::function<void(LoopEvent)>& loop_handler() {
  static std::function<void(LoopEvent)> handler;
  return handler;
}

void deliver(LoopEvent event) {
  if (auto& handler = loop_handler()) handler(event);
}

// The menu-event channel: written by the items' callbacks, read by try_next_menu_event.
struct MenuChannel {
  std::mutex mutex;
  std::deque<std::string> events;
  bool wake_pending = false;
};

MenuChannel& menu_channel() {
  static MenuChannel* channel = new MenuChannel();  // used until the process ends
  return *channel;
}

gboolean run_menu_handler(gpointer) {
  {
    std::lock_guard lock(menu_channel().mutex);
    menu_channel().wake_pending = false;
  }
  deliver(LoopEvent::menu_chosen);
  return G_SOURCE_REMOVE;
}

void post_menu_event(std::string id) {
  bool wake = false;
  {
    std::lock_guard lock(menu_channel().mutex);
    menu_channel().events.push_back(std::move(id));
    wake = !std::exchange(menu_channel().wake_pending, true);
  }
  // One handler run reads every event posted before it runs.
  if (wake) g_idle_add(run_menu_handler, nullptr);
}

void on_item_activate(GtkMenuItem*, gpointer id) { post_menu_event(static_cast<const char*>(id)); }

void free_item_id(gpointer id, GClosure*) { g_free(id); }

void on_quit_activate(GtkMenuItem*, gpointer) { gtk_main_quit(); }

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  deliver(LoopEvent::close_requested);
  return TRUE;  // the handler decides; the window is never destroyed by the close button
}

// The tray item's icon: the status page's accent (#a855f7) as a rounded square with a white "N",
// drawn large enough for any panel (hosts scale it down) with strokes that still read at 16 px.
constexpr const char* tray_icon_name = "nimo-bridge-tray";
constexpr int tray_icon_size = 64;
// What the item names when its own icon cannot be written: one of the standard icon names.
constexpr const char* themed_tray_icon = "network-server";

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The icon as a PNG file's bytes; empty when cairo could not draw it.
std::string draw_tray_icon() {
  const double size = tray_icon_size;
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tray_icon_size, tray_icon_size);
  cairo_t* cr = cairo_create(surface);
  const double radius = size * 0.22;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - radius, radius, radius, -G_PI / 2, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, G_PI / 2);
  cairo_arc(cr, radius, size - radius, radius, G_PI / 2, G_PI);
  cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0xa8 / 255.0, 0x55 / 255.0, 0xf7 / 255.0);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, size * 0.14);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
  cairo_move_to(cr, size * 0.30, size * 0.78);
  cairo_line_to(cr, size * 0.30, size * 0.22);
  cairo_line_to(cr, size * 0.70, size * 0.78);
  cairo_line_to(cr, size * 0.70, size * 0.22);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string png;
  if (cairo_surface_write_to_png_stream(surface, append_png, &png) != CAIRO_STATUS_SUCCESS)
    png.clear();
  cairo_surface_destroy(surface);
  return png;
}

// Writes the icon as <folder>/<tray_icon_name>.png (replacing the file at once, as a host may be
// reading it) and gives the folder.
support::Result<std::string> write_tray_icon() {
  gchar* folder_path = g_build_filename(g_get_user_runtime_dir(), "nimo-bridge", nullptr);
  const std::string folder(folder_path);
  g_free(folder_path);
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    return support::fail("{}: {}", folder, g_strerror(errno));
  const std::string png = draw_tray_icon();
  if (png.empty()) return support::fail("could not draw the tray icon");
  const std::string path = fmt::format("{}/{}.png", folder, tray_icon_name);
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), png.data(), gssize(png.size()), &error)) {
    std::string message = error->message;
    g_error_free(error);
    return support::fail("{}", message);
  }
  return folder;
}

std::string next_item_id() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("menu-item-{}", ++counter);
}

// Work handed to the main loop from another thread.
struct PostedWork {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  static_cast<PostedWork*>(data)->work();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedWork*>(data); }

}  // namespace

support::Result<void> init() {
  if (gtk_ready) return {};
  // GTK would switch every locale category to the user's; numbers, times and collation of the
  // bridge's replies and logs stay those of the C locale, as in headless mode.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  if (!g_get_prgname()) g_set_prgname(program_invocation_short_name);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = std::getenv("DISPLAY");
    return support::fail("cannot open display: {}", name && *name ? name : "(none)");
  }
  gtk_ready = true;
  return {};
}

bool initialized() { return gtk_ready; }

void post_to_main_thread(std::function<void()> work) {
  // Always queued: invoking directly could run GTK code on the calling thread whenever the
  // main thread is not inside the loop at that moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedWork{std::move(work)}, free_posted);
}

support::Result<WindowHandle> create_window(const WindowOptions& options) {
  if (!gtk_ready) return support::fail("the window system is not initialised");
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) return support::fail("could not create the window");
  gtk_window_set_title(GTK_WINDOW(widget), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(widget), options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.min_width;
  hints.min_height = options.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(widget), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(widget), TRUE);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  gtk_widget_show(widget);
  gtk_window_present(GTK_WINDOW(widget));
  return std::make_shared<Window>(widget);
}

void present_window(Window& window) {
  gtk_widget_show(window.widget);
  gtk_window_deiconify(GTK_WINDOW(window.widget));
  gtk_window_present(GTK_WINDOW(window.widget));
}

void hide_window(Window& window) { gtk_widget_hide(window.widget); }

support::Result<WebViewHandle> create_web_view(Window& window, const WebViewOptions& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : options.init_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!view) return support::fail("could not create the web view");
  if (options.proxy == WebProxy::direct) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(
        webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)));
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
  }
  auto handle = std::make_shared<WebView>(view);
  gtk_container_add(GTK_CONTAINER(window.widget), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
  gtk_widget_show(view);
  return handle;
}

support::Result<BuiltTray> create_tray(const TrayOptions& options,
                                       const std::vector<MenuItem>& items) {
  if (!gtk_ready) return support::fail("the window system is not initialised");
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  BuiltTray built;
  for (const auto& item : items) {
    std::string id = next_item_id();
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::text:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              g_strdup(id.c_str()), free_item_id, GConnectFlags{});
        break;
      case MenuItem::Kind::quit:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect(widget, "activate", G_CALLBACK(on_quit_activate), nullptr);
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    built.item_ids.push_back(std::move(id));
  }
  gtk_widget_show_all(menu);

  // An item with a label and no icon takes no room on a host that shows icons only (and one
  // pixel in the XEmbed fallback): nothing would then lead back to the window or to Quit.
  auto icon_folder = write_tray_icon();
  AppIndicator* indicator =
      icon_folder ? app_indicator_new_with_path(options.id.c_str(), tray_icon_name,
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon_folder->c_str())
                  : app_indicator_new(options.id.c_str(), themed_tray_icon,
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    g_object_unref(menu);
    return support::fail("could not create the status-bar item");
  }
  app_indicator_set_icon_full(indicator, icon_folder ? tray_icon_name : themed_tray_icon,
                              options.tooltip.c_str());
  // The label is the text the item shows beside its icon; the title is what hosts show on hover
  // and read out.
  app_indicator_set_label(indicator, options.title.c_str(), options.title.c_str());
  app_indicator_set_title(indicator, options.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  built.tray = std::make_shared<Tray>(indicator, menu);
  return built;
}

std::optional<std::string> try_next_menu_event() {
  std::lock_guard lock(menu_channel().mutex);
  if (menu_channel().events.empty()) return std::nullopt;
  std::string id = std::move(menu_channel().events.front());
  menu_channel().events.pop_front();
  return id;
}

void run_event_loop(std::function<void(LoopEvent)> handler) {
  loop_handler() = std::move(handler);
  gtk_main();
  loop_handler() = nullptr;
}

}  // namespace platform::desktop
