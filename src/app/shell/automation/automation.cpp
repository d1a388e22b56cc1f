#include "app/shell/automation/automation.hpp"

#include "app/shell/app_impl.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

struct Automation {
  App* app;
  WindowRequest request;
  int windows_made = 0;
};

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& a = *static_cast<Automation*>(data);
  if (a.app->window_labels().empty()) a.app->quit();
}

// A session's new browsing context: a window of the shell. WebKit asks the
// view to be built controlled by automation, which the shell's views are in
// this library. A program that opened its window with the request's label
// before the session came (the application's main window) hands that one
// to the session's first context, its page already loaded.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto& a = *static_cast<Automation*>(data);
  WindowRequest request = a.request;
  const bool first = a.windows_made++ == 0;
  if (const Window* open = a.app->impl().find(request.label); first && open) {
    g_signal_connect_after(open->window, "destroy", G_CALLBACK(on_window_destroyed), &a);
    return open->view;
  }
  if (!first) request.label += "-" + std::to_string(a.windows_made);
  if (!a.app->open_window(request)) return nullptr;
  const Window* w = a.app->impl().find(request.label);
  g_signal_connect_swapped(w->view, "close", G_CALLBACK(gtk_widget_destroy), w->window);
  g_signal_connect_after(w->window, "destroy", G_CALLBACK(on_window_destroyed), &a);
  return w->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  const std::string name(context::kProductName);
  webkit_application_info_set_name(info, name.c_str());
  const auto v = context::kPackageInfo.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(App& app, WindowRequest request) {
  WebKitWebContext* context = app.impl().context;
  webkit_web_context_set_automation_allowed(context, TRUE);
  auto* a = new Automation{&app, std::move(request)};
  g_signal_connect_data(
      context, "automation-started", G_CALLBACK(on_automation_started), a,
      [](gpointer p, GClosure*) { delete static_cast<Automation*>(p); }, GConnectFlags{});
}

}  // namespace wevi_zivara_app_lib::shell
