// Asking the session bus from the test's main thread while the GTK main loop runs
// (the indicator answers on that loop): every call is asynchronous and awaited by
// spinning the loop.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "support/webkit_page.hpp"

namespace desktop_test {

// The reply, or none after an error or 10 s. The caller unrefs it.
inline GVariant* bus_call(const std::string& name, const std::string& path, const char* iface, const char* method,
                          GVariant* params, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
  } pending;
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), iface, method, params, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        p.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        p.done = true;
      },
      &pending);
  wevi_test::spin_until([&] { return pending.done; }, std::chrono::seconds(15));
  g_object_unref(bus);
  return pending.reply;
}

inline GVariant* bus_property(const std::string& name, const std::string& path, const char* iface,
                              const char* property) {
  GVariant* reply =
      bus_call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, property), "(v)");
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// The items the watcher took, as "bus name" + "object path".
inline std::vector<std::string> registered_items() {
  std::vector<std::string> out;
  GVariant* v = bus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "RegisteredStatusNotifierItems");
  if (!v) return out;
  GVariantIter it;
  g_variant_iter_init(&it, v);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&it, "&s", &item)) out.emplace_back(item);
  g_variant_unref(v);
  return out;
}

// One entry of the exported menu (com.canonical.dbusmenu).
struct BusMenuItem {
  int id = 0;
  std::string type;  // "separator" or empty
  std::string label;
  bool enabled = true;
  std::string toggle_type;  // "checkmark" for a check item
  int toggle_state = -1;
};

class BusMenu {
 public:
  // The menu of the first registered item; empty when there is none yet.
  static std::optional<BusMenu> of_first_item() {
    const auto items = registered_items();
    if (items.empty()) return std::nullopt;
    const auto slash = items[0].find('/');
    BusMenu m;
    m.name_ = items[0].substr(0, slash);
    GVariant* menu = bus_property(m.name_, items[0].substr(slash), "org.kde.StatusNotifierItem", "Menu");
    if (!menu) return std::nullopt;
    m.path_ = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
    return m;
  }

  std::vector<BusMenuItem> items() const {
    std::vector<BusMenuItem> out;
    const gchar* none[] = {nullptr};
    GVariant* reply = bus_call(name_, path_, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!reply) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      BusMenuItem item;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, nullptr);
      const gchar* s = nullptr;
      gboolean b = TRUE;
      gint n = 0;
      if (g_variant_lookup(props, "type", "&s", &s)) item.type = s;
      if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
      if (g_variant_lookup(props, "enabled", "b", &b)) item.enabled = b;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) item.toggle_type = s;
      if (g_variant_lookup(props, "toggle-state", "i", &n)) item.toggle_state = n;
      bool visible = true;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      if (visible) out.push_back(item);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // A click on the item with this label, as a tray host sends it.
  bool click(const std::string& label) const {
    for (const auto& item : items())
      if (item.label == label) {
        GVariant* reply = bus_call(name_, path_, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
      }
    return false;
  }

 private:
  std::string name_, path_;
};

}  // namespace desktop_test
