// The tray icon as an application indicator: libayatana-appindicator3, loaded
// at run time so that the program starts without it, shows a GtkMenu through
// the desktop's status-notifier watcher, which must be on the session bus.
#include <dlfcn.h>

#include <fmt/format.h>

#include "app/shell/app_impl.hpp"

namespace wevi_zivara_app_lib::shell {

namespace {

constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The few entry points used, as the library declares them.
struct IndicatorApi {
  void* handle = nullptr;
  GObject* (*create)(const gchar* id, const gchar* icon_name, int category) = nullptr;
  void (*set_status)(GObject* indicator, int status) = nullptr;
  void (*set_menu)(GObject* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(GObject* indicator, const gchar* title) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::expected<IndicatorApi, std::string> load_indicator() {
  IndicatorApi api;
  api.handle = dlopen(kIndicatorLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!api.handle) return std::unexpected(fmt::format("{} cannot be loaded: {}", kIndicatorLibrary, dlerror()));
  api.create = reinterpret_cast<decltype(api.create)>(dlsym(api.handle, "app_indicator_new"));
  api.set_status = reinterpret_cast<decltype(api.set_status)>(dlsym(api.handle, "app_indicator_set_status"));
  api.set_menu = reinterpret_cast<decltype(api.set_menu)>(dlsym(api.handle, "app_indicator_set_menu"));
  api.set_title = reinterpret_cast<decltype(api.set_title)>(dlsym(api.handle, "app_indicator_set_title"));
  if (!api.create || !api.set_status || !api.set_menu || !api.set_title) {
    dlclose(api.handle);
    return std::unexpected(fmt::format("{} lacks the indicator functions", kIndicatorLibrary));
  }
  return api;
}

// The session bus when a status-notifier watcher owns its name there.
std::expected<GDBusConnection*, std::string> bus_with_watcher() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("no session bus: " + why);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("the session bus did not answer: " + why);
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) {
    g_object_unref(bus);
    return std::unexpected(std::string("no status-notifier watcher on the session bus"));
  }
  return bus;
}

}  // namespace

struct Tray {
  IndicatorApi api;
  std::string id;
  std::string icon_name;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  // The process's shared session bus connection, held while the tray lives: the
  // indicator asks for that connection asynchronously and, when it has to be made
  // anew and that takes long (a busy machine), sets itself up without it and never
  // registers.
  GDBusConnection* bus = nullptr;
  GObject* indicator = nullptr;
  std::function<void(const std::string&)> on_menu_item;
  // Until the watcher has taken the indicator: the timer that makes it anew.
  guint register_deadline = 0;
  int remakes = 0;
};

namespace {

// The indicator disposed of, whoever else holds it: one that lost the race below
// keeps a reference to itself, and would otherwise stay exported on the bus under
// the tray's identifier, where no new indicator can then be. Its menu server goes
// first: the indicator's dispose releases it without forgetting it, and would
// release it again when the last reference goes.
void drop_indicator(Tray& tray) {
  if (!tray.indicator) return;
  g_object_set(tray.indicator, "dbus-menu-server", nullptr, nullptr);
  g_object_run_dispose(tray.indicator);
  g_object_unref(tray.indicator);
  tray.indicator = nullptr;
}

}  // namespace

void destroy_tray(Tray* tray) {
  if (!tray) return;
  if (tray->register_deadline) g_source_remove(tray->register_deadline);
  drop_indicator(*tray);
  if (tray->bus) g_object_unref(tray->bus);
  // The library stays loaded: GLib types it registered cannot be unloaded.
  delete tray;
}

namespace {

using ItemContext = std::pair<Tray*, std::string>;

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* context = static_cast<ItemContext*>(data);
  // A copy: the handler may replace the menu this item is in.
  const std::string id = context->second;
  if (context->first->on_menu_item) context->first->on_menu_item(id);
}

GtkMenu* build_menu(Tray& tray, const std::vector<TrayMenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayItemKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayItemKind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Before the handler is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayItemKind::Plain:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.kind != TrayItemKind::Separator) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_item_activate), new ItemContext(&tray, item.id),
          [](gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return GTK_MENU(menu);
}

// The indicator learns of the watcher and of the session bus in two lookups that
// finish in either order. When the watcher comes first (on a busy machine), the
// indicator is left without one and the watcher never hears of it: an indicator
// the watcher has not taken by the deadline is made anew, a few times.
constexpr guint kRegisterDeadlineSeconds = 3;
constexpr int kMaxRemakes = 3;

bool make_indicator(Tray& tray) {
  tray.indicator = tray.api.create(tray.id.c_str(), tray.icon_name.c_str(), kCategoryApplicationStatus);
  if (!tray.indicator) return false;
  tray.api.set_menu(tray.indicator, build_menu(tray, tray.menu));
  tray.api.set_title(tray.indicator, tray.tooltip.c_str());
  tray.api.set_status(tray.indicator, kStatusActive);
  return true;
}

// Whether the indicator has the watcher (its "connected"), which the one left
// without it never gets.
bool has_watcher(const Tray& tray) {
  gboolean connected = FALSE;
  g_object_get(tray.indicator, "connected", &connected, nullptr);
  return connected;
}

gboolean on_register_deadline(gpointer data) {
  auto& tray = *static_cast<Tray*>(data);
  if (tray.indicator && !has_watcher(tray) && tray.remakes < kMaxRemakes) {
    ++tray.remakes;
    drop_indicator(tray);
    if (make_indicator(tray)) return G_SOURCE_CONTINUE;
  }
  tray.register_deadline = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<void, std::string> App::create_tray(TrayIconRequest request) {
  if (impl_->tray) return std::unexpected(fmt::format("a tray icon {} exists already", impl_->tray->id));
  auto api = load_indicator();
  if (!api) return std::unexpected(api.error());
  auto bus = bus_with_watcher();
  if (!bus) return std::unexpected(bus.error());
  std::unique_ptr<Tray, TrayDeleter> tray(new Tray{*api, std::move(request.id), std::move(request.icon_name),
                                                   std::move(request.menu), std::move(request.tooltip), *bus, nullptr,
                                                   std::move(request.on_menu_item)});
  if (!make_indicator(*tray)) return std::unexpected(std::string("the indicator library made no indicator"));
  tray->register_deadline = g_timeout_add_seconds(kRegisterDeadlineSeconds, on_register_deadline, tray.get());
  impl_->tray = std::move(tray);
  return {};
}

bool App::has_tray(std::string_view id) const { return impl_->tray && impl_->tray->id == id; }

bool App::set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu) {
  if (!has_tray(id)) return false;
  Tray& tray = *impl_->tray;
  tray.menu = menu;
  if (tray.indicator) tray.api.set_menu(tray.indicator, build_menu(tray, menu));
  return true;
}

bool App::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!has_tray(id)) return false;
  Tray& tray = *impl_->tray;
  tray.tooltip = tooltip;
  if (tray.indicator) tray.api.set_title(tray.indicator, tray.tooltip.c_str());
  return true;
}

}  // namespace wevi_zivara_app_lib::shell
