// Building a window: a GtkWindow holding one web view, its navigation rules
// and its recovery from a crashed web process.
#include <fmt/format.h>

#include "app/shell/app_impl.hpp"
#include "app/shell/render_node.hpp"
#include "proto/diag/diag.hpp"
#include "proto/policy/app_scheme.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

namespace ctx = wevi_zivara_app_lib::context;

// The log text in on_web_process_terminated spells this number out, so the two have to change
// together.
constexpr std::size_t kReloadsPerMinute = 3;

#ifdef WEVI_SHELL_AUTOMATION
// The test programs' build (automation/): WebDriver sessions drive its views.
constexpr gboolean kControlledByAutomation = TRUE;
#else
constexpr gboolean kControlledByAutomation = FALSE;
#endif

// What a window's handlers share. It holds the label rather than a Window pointer, so each handler
// looks the window up afresh instead of keeping a pointer that on_destroy makes stale.
struct Signals {
  App::Impl* impl;
  std::string label;
};

// Null once on_destroy has removed the entry, so callers check before using it.
Window* window_of(const Signals& s) { return s.impl->find(s.label); }

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

// Returning TRUE means the decision has been made here; FALSE leaves it to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  // A response decision is not a navigation decision, so it has to leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const Window* w = window_of(s);
  // A new-window action never stays, not even for a local page. The check for an empty
  // start_origin keeps a window without one from matching an address whose origin also comes out
  // empty.
  const bool stays = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                     (ctx::is_local_navigation(uri, s.impl->options.build) ||
                      (w && !w->start_origin.empty() && ctx::origin_of(uri) == w->start_origin));
  if (stays) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Off the application's pages, or a new window: web addresses go to the
  // desktop's browser, everything else nowhere.
  if (is_web_address(uri) && s.impl->options.open_external) s.impl->options.open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Null means no view is made; on_decide_policy has already dealt with the address.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Limits reloads over a sliding minute, so that a page that keeps crashing its process does not
// reload forever. With reloads at 0, 10 and 20 seconds, a crash at 50 is left alone, while one at
// 61 reloads, because the entry from 0 has expired and two remain.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  Window* w = window_of(s);
  // A process ended through WebKit's own API was ended on purpose: it is neither logged nor
  // reloaded.
  if (!w || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = s.impl->options.now();
  while (!w->reloads.empty() && now - w->reloads.front() > std::chrono::minutes(1)) w->reloads.pop_front();
  const bool reload = w->reloads.size() < kReloadsPerMinute;
  wevi_proto::diag::record_diag(
      wevi_proto::diag::DiagLevel::Warn, "webview.fatal",
      fmt::format("web process of window {} ended ({}); {}", s.label,
                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed",
                  reload ? "reloading the page" : "not reloaded: 3 reloads within a minute"));
  if (!reload) return;
  // Only reloads that happen are recorded, so a refused one does not lengthen the wait for the
  // next.
  w->reloads.push_back(now);
  webkit_web_view_reload(view);
}

// FALSE lets GTK go on with its own focus handling.
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  notify_window_listeners(*s.impl, s.label, WindowEvent::FocusLost);
  return FALSE;
}

void on_hide(GtkWidget*, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  notify_window_listeners(*s.impl, s.label, WindowEvent::Hidden);
}

// The user's close: the handler may keep the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  // FALSE lets GTK's default handling destroy the window, which leads to on_destroy.
  if (!s.impl->close_request) return FALSE;
  const auto handler = s.impl->close_request;  // a copy: the handler may replace itself
  // The senses are opposite: the handler's true means close, while TRUE returned to GTK stops the
  // event and keeps the window.
  return handler(s.label) ? FALSE : TRUE;
}

// Readiness for the logs and for whoever waits for the page.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  if (event == WEBKIT_LOAD_FINISHED)
    wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Info, "webview.init",
                                  fmt::format("window {} page loaded", s.label));
}

// The page (window.close()) or an automation session asked to close the view: the window is
// closed as when its user closes it, through the close request and its handler.
void on_view_close(WebKitWebView* view, gpointer) {
  // For a view outside a window the toplevel is not a GtkWindow, hence the check. gtk_window_close
  // sends the delete event later from the main loop, so the view is not destroyed inside its own
  // signal.
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) gtk_window_close(GTK_WINDOW(top));
}

// Listeners run first, while the label still finds its window. The entry is looked up only after
// they return, since an iterator taken earlier could be invalidated by what they do.
void on_destroy(GtkWidget*, gpointer data) {
  const auto& s = *static_cast<Signals*>(data);
  notify_window_listeners(*s.impl, s.label, WindowEvent::Destroyed);
  const auto it = s.impl->windows.find(s.label);
  if (it == s.impl->windows.end()) return;
  *it->second->alive = false;
  // Frees the Window record, so its alive flag has to be cleared before this. The Signals data
  // outlives the call, as its closure is still running.
  s.impl->windows.erase(it);
}

}  // namespace

// Pins the size by making minimum and maximum equal: 400 by 300 leaves the user nothing to drag.
// These hints replace any set on the window before, so an entry's own limits do not apply to a
// fixed window.
void fix_size(Window& w, int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(w.window, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// Every failure is returned before the first widget is made, so an error leaves nothing to undo.
std::expected<void, std::string> build_window(App::Impl& impl, const WindowRequest& request,
                                              const std::optional<std::filesystem::path>& data_directory) {
  const context::WindowEntry& e = request.entry;
  if (request.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (impl.find(request.label))
    return std::unexpected(fmt::format("a window labelled {} exists already", request.label));
  // Without an explicit address the page is appended to the first application origin, its query
  // included.
  const std::string address =
      request.address ? *request.address : wevi_proto::policy::app_origins()[0] + "/" + std::string(e.page);

  auto w = std::make_unique<Window>();
  w->label = request.label;
  // Stays empty for the application's own pages, which on_decide_policy accepts through
  // is_local_navigation instead.
  if (ctx::classify_page(address, impl.options.build) == ctx::PageOrigin::Remote)
    w->start_origin = ctx::origin_of(address);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(win);
  gtk_window_set_title(w->window, std::string(e.title).c_str());
  gtk_window_set_default_size(w->window, static_cast<int>(e.width), static_cast<int>(e.height));
  GdkGeometry hints{};
  int mask = 0;
  if (e.min_width > 0 || e.min_height > 0) {
    hints.min_width = static_cast<int>(e.min_width);
    hints.min_height = static_cast<int>(e.min_height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  // One given limit sets both fields, so the other needs a value that does not restrict: a maximum
  // width of 800 alone gives a maximum height of G_MAXSHORT, 32767.
  if (e.max_width || e.max_height) {
    hints.max_width = static_cast<int>(e.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(e.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w->window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  if (e.resizable) {
    gtk_window_set_resizable(w->window, TRUE);
  } else {
    w->fixed_size = true;
    fix_size(*w, static_cast<int>(e.width), static_cast<int>(e.height));
  }
  gtk_window_set_deletable(w->window, e.closable);
  gtk_window_set_decorated(w->window, e.decorations);
  gtk_window_set_keep_above(w->window, e.always_on_top);
  gtk_window_set_keep_below(w->window, e.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w->window, e.skip_taskbar);
  gtk_window_set_focus_on_map(w->window, e.focus);
  gtk_window_set_accept_focus(w->window, e.focusable);
  if (e.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
  // Takes effect only with both coordinates; x alone is ignored.
  if (e.x && e.y) gtk_window_move(w->window, static_cast<int>(*e.x), static_cast<int>(*e.y));
  if (e.visible_on_all_workspaces) gtk_window_stick(w->window);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  install_bridge(impl, ucm);
  // The context, content manager and automation flag can be set only at construction, so the
  // bridge goes into the manager first.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(impl, data_directory),
                                         "user-content-manager", ucm, "is-controlled-by-automation",
                                         kControlledByAutomation, nullptr));
  // A plain pointer without a reference: the view holds the manager, and a reference back would
  // keep both alive forever.
  g_object_set_data(G_OBJECT(ucm), "wevi-view", w->view);
  g_object_unref(ucm);  // the web view holds it
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, impl.options.build == ctx::Build::Development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A live picture loses more time to software compositing than it gains (render_node.hpp).
  static const bool gpu = has_gpu_render_node();
  // The settings belong to this view alone, so other windows keep WebKit's default policy.
  if (e.live_picture && !gpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // One object serves all the connections that take it, so only one may carry free_signals; a
  // second would delete it twice.
  auto* signals = new Signals{&impl, request.label};
  auto free_signals = [](gpointer p, GClosure*) { delete static_cast<Signals*>(p); };
  g_signal_connect_data(w->view, "decide-policy", G_CALLBACK(on_decide_policy), signals, nullptr, GConnectFlags{});
  g_signal_connect_data(w->view, "create", G_CALLBACK(on_create), signals, nullptr, GConnectFlags{});
  g_signal_connect_data(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), signals, nullptr,
                        GConnectFlags{});
  g_signal_connect_data(w->view, "load-changed", G_CALLBACK(on_load_changed), signals, nullptr, GConnectFlags{});
  g_signal_connect_data(w->view, "close", G_CALLBACK(on_view_close), nullptr, nullptr, GConnectFlags{});
  g_signal_connect_data(win, "delete-event", G_CALLBACK(on_delete), signals, nullptr, GConnectFlags{});
  g_signal_connect_data(win, "focus-out-event", G_CALLBACK(on_focus_out), signals, nullptr, GConnectFlags{});
  g_signal_connect_data(win, "hide", G_CALLBACK(on_hide), signals, nullptr, GConnectFlags{});
  // The last connection frees the shared data when the window goes.
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_destroy), signals, free_signals, GConnectFlags{});

  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  WebKitWebView* view = w->view;
  // Must come before the load: on_decide_policy finds start_origin through this map, and without
  // the entry a remote window's first navigation would be refused and handed to open_external. The
  // move empties w, hence the separate view pointer.
  impl.windows.emplace(request.label, std::move(w));
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (e.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (e.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  // Showing the window does not show its child, which is why the view was shown separately. A
  // window that starts hidden still loads its page.
  if (e.visible) gtk_widget_show(win);
  return {};
}

}  // namespace wevi_zivara_app_lib::shell
