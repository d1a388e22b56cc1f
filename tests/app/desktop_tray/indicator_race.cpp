#include "indicator_race.hpp"

#include <dlfcn.h>
#include <gio/gio.h>

#include <string_view>

namespace {

// Whether the call came from the indicator library.
bool from_indicator_library(void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) && info.dli_fname &&
         std::string_view(info.dli_fname).find("libayatana-appindicator") != std::string_view::npos;
}

template <class F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The library's lookup while held: its callback, and GIO's answer once there.
struct HeldLookup {
  GAsyncReadyCallback callback = nullptr;
  gpointer data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
  bool released = false;
};

bool hold_next = false;
HeldLookup* held = nullptr;
bool came_late = false;

// The library's callback, from the main loop, once both the answer is there and
// the library has acted on the watcher.
void deliver_when_both() {
  if (!held || !held->result || !held->released) return;
  HeldLookup* h = held;
  held = nullptr;
  g_idle_add_once(
      [](gpointer data) {
        auto* h = static_cast<HeldLookup*>(data);
        came_late = true;
        h->callback(h->source, h->result, h->data);
        g_object_unref(h->result);
        if (h->source) g_object_unref(h->source);
        delete h;
      },
      h);
}

}  // namespace

extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer user_data) {
  static const auto next = next_definition<decltype(&g_bus_get)>("g_bus_get");
  if (!hold_next || !from_indicator_library(__builtin_return_address(0))) {
    next(bus_type, cancellable, callback, user_data);
    return;
  }
  hold_next = false;
  held = new HeldLookup{callback, user_data};
  next(
      bus_type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* h = static_cast<HeldLookup*>(data);
        h->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
        h->result = G_ASYNC_RESULT(g_object_ref(result));
        deliver_when_both();
      },
      held);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  static const auto next = next_definition<decltype(&g_dbus_proxy_new)>("g_dbus_proxy_new");
  next(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
  if (held && from_indicator_library(__builtin_return_address(0))) {
    held->released = true;
    deliver_when_both();
  }
}

namespace desktop_test {

void hold_next_indicator_bus_lookup() {
  hold_next = true;
  came_late = false;
}

bool indicator_bus_lookup_came_late() { return came_late; }

}  // namespace desktop_test
