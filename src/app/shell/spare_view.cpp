// The spare view: a web view out of sight, on a blank page, whose web process the next
// live-picture window takes, so that its page does not wait for a new process. The window's
// view is made with the spare as its related view (WebKit runs it in the spare's process),
// the spare is let go, and the next spare is made once that window's page has loaded. Only
// one window ever runs in a spare's process.
#include <utility>

#include "app/shell/app_impl.hpp"
#include "proto/diag/diag.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

// The spare's view, no longer the spare; for its caller to let go of.
WebKitWebView* detach_spare(App::Impl& impl) {
  if (impl.spare) g_signal_handlers_disconnect_by_data(impl.spare, &impl);
  impl.spare_ready = false;
  return std::exchange(impl.spare, nullptr);
}

void on_spare_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<App::Impl*>(data)->spare_ready = true;
}

// A spare whose process ended is not made again until a page loads: a process that cannot
// start keeps failing no oftener than windows open.
void on_spare_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "webview.fatal",
                                "the spare view's web process ended; the next window starts its own");
  // Let go of once its signal is over: a view must not end inside its own signal.
  if (WebKitWebView* view = detach_spare(impl))
    g_idle_add(
        [](gpointer v) -> gboolean {
          g_object_unref(v);
          return G_SOURCE_REMOVE;
        },
        view);
}

gboolean make_spare(gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  impl.spare_timer = 0;
  if (impl.spare) return G_SOURCE_REMOVE;
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                            "is-controlled-by-automation", kControlledByAutomation, nullptr));
  impl.spare = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  g_signal_connect(impl.spare, "load-changed", G_CALLBACK(on_spare_load_changed), &impl);
  g_signal_connect(impl.spare, "web-process-terminated", G_CALLBACK(on_spare_process_terminated), &impl);
  webkit_web_view_load_uri(impl.spare, "about:blank");
  return G_SOURCE_REMOVE;
}

}  // namespace

void schedule_spare_view(App::Impl& impl, std::chrono::milliseconds delay) {
  if (!impl.options.spare_live_view || impl.spare || impl.spare_timer) return;
  impl.spare_timer = g_timeout_add(static_cast<guint>(delay.count()), make_spare, &impl);
}

WebKitWebView* take_spare_view(App::Impl& impl) {
  if (!impl.spare || !impl.spare_ready) return nullptr;
  return detach_spare(impl);
}

void drop_spare_view(App::Impl& impl) {
  if (impl.spare_timer) g_source_remove(std::exchange(impl.spare_timer, 0));
  if (WebKitWebView* view = detach_spare(impl)) g_object_unref(view);
}

}  // namespace wevi_zivara_app_lib::shell
