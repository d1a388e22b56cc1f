// Driving a WebKitGTK page from the main thread of a test or benchmark: a
// private display for GTK, running the GTK main loop until a condition
// holds, and running a script in the page as an async function, by deadline.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"
#include "support/xvfb.hpp"

namespace wevi_test {

using namespace std::chrono_literals;

// A private Xvfb with GTK initialised on it, once per process (GTK cannot
// start twice): HOME and the XDG folders in a temporary directory, no
// accessibility bus, no session bus unless the test has one, and WebKit's
// DMA-BUF renderer off, which without a GPU shows nothing in the X window.
// Everything is undone when it goes.
class WebKitDisplay {
 public:
  // What is missing when the display could not be made. `screen` is Xvfb's.
  std::expected<void, std::string> start(const std::string& screen = "1920x1080x24") {
    for (const char* sub : {"cache", "data", "config", "runtime"})
      std::filesystem::create_directories(home_.path() / sub);
    std::filesystem::permissions(home_.path() / "runtime", std::filesystem::perms::owner_all);
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CACHE_HOME", (home_.path() / "cache").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("XDG_RUNTIME_DIR", (home_.path() / "runtime").string());
    env_.set("NO_AT_BRIDGE", "1");
    env_.set("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    // No session bus unless the test made its own: GIO would start one for the
    // display (dbus-launch), which outlives the test.
    if (!::getenv("DBUS_SESSION_BUS_ADDRESS")) env_.set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    xvfb_ = Xvfb::start(screen);
    if (!xvfb_) return std::unexpected(std::string("no Xvfb"));
    env_.set("DISPLAY", xvfb_->display());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("no GTK on the Xvfb"));
    return {};
  }

 private:
  TempDir home_;
  ScopedEnv env_;
  std::unique_ptr<Xvfb> xvfb_;
};

// Runs the main loop until `done()` holds or the deadline passes.
template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = 30s) {
  // The tick only wakes the loop so that `done` is asked again. It runs below every other source: an
  // iteration dispatches only the most urgent of the sources ready, and after a `done` that takes
  // longer than the tick (a screenshot), a tick at the default priority would be the most urgent
  // every time and starve GTK's drawing, which runs below it.
  const guint tick =
      g_timeout_add_full(G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

struct JsResult {
  bool ok = false;
  std::string value;  // the result as JSON text, or the error message
};

// Runs `body` as an async function in the page and waits for its result.
inline JsResult js(WebKitWebView* view, const std::string& body, std::chrono::milliseconds limit = 30s) {
  struct Pending {
    bool done = false;
    JsResult result;
  } pending;
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, cancel,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto& p = *static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          gchar* text = jsc_value_to_json(v, 0);
          p.result = {true, text ? text : "undefined"};
          g_free(text);
          g_object_unref(v);
        } else {
          p.result = {false, error ? error->message : "no result"};
          if (error) g_error_free(error);
        }
        p.done = true;
      },
      &pending);
  if (!spin_until([&] { return pending.done; }, limit)) {
    // The callback still refers to `pending`: cancelled, it comes at once.
    g_cancellable_cancel(cancel);
    spin_until([&] { return pending.done; });
    pending.result = {false, "timed out: " + body};
  }
  g_object_unref(cancel);
  return pending.result;
}

}  // namespace wevi_test
