// A desktop session's bus for whole-program tests: dbus-run-session with a
// status-notifier watcher (tests/app/desktop_tray/sni_watcher.py), inside the
// rig's namespace (its socket may be abstract), for tray icons to register
// with. The test asks the bus itself which processes own the items the
// watcher holds, over a connection made inside the namespace.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/line_program.hpp"
#include "support/netns.hpp"

namespace frame_test {

class SessionBus {
 public:
  explicit SessionBus(const std::string& ns)
      : watcher_({"ip", "netns", "exec", ns, "dbus-run-session", "--", "/usr/bin/python3", WEVI_SNI_WATCHER}) {
    // The watcher's first line is the address, once it owns the watcher's name.
    std::optional<std::string> line;
    while ((line = watcher_.read_line()) && !line->starts_with("unix:")) {
    }
    if (!line) return;
    address_ = *line;
    connection_ = wevi_test::netns::in_netns(ns, [&]() -> GDBusConnection* {
      return g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    });
  }
  ~SessionBus() {
    if (connection_) g_object_unref(connection_);
    (void)watcher_.finish();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool ok() const { return connection_ != nullptr; }
  // What a program of the session finds in DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // The processes whose tray items the watcher holds, in the order they registered.
  std::vector<pid_t> tray_item_owners() const {
    std::vector<pid_t> owners;
    for (const std::string& item : registered_items())
      if (const auto pid = process_of(item.substr(0, item.find('/')))) owners.push_back(*pid);
    return owners;
  }

 private:
  // "<bus name><object path>" of each item.
  std::vector<std::string> registered_items() const {
    std::vector<std::string> items;
    GVariant* reply =
        call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"), "(v)");
    if (!reply) return items;
    GVariant* list = nullptr;
    g_variant_get(reply, "(v)", &list);
    GVariantIter it;
    g_variant_iter_init(&it, list);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&it, "&s", &item)) items.emplace_back(item);
    g_variant_unref(list);
    g_variant_unref(reply);
    return items;
  }
  // The process behind a connection to the bus; none once it has left.
  std::optional<pid_t> process_of(const std::string& bus_name) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type) const {
    if (!connection_) {
      g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    return g_dbus_connection_call_sync(connection_, dest, path, iface, method, params, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }

  wevi_test::LineProgram watcher_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace frame_test
