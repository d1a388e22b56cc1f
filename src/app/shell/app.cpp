#include <sys/random.h>

#include <fmt/format.h>

#include "app/shell/app_impl.hpp"
#include "proto/json/writer.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

std::expected<std::string, std::string> random_key() {
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return std::unexpected(std::string("no random bytes for the bridge key"));
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

void open_with_xdg(const std::string& address) {
  const gchar* argv[] = {"xdg-open", address.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  std::string name;
  wevi_proto::json::Writer(name).string(event);
  return fmt::format("window.__WEVI__ && window.__WEVI__.emitted({}, {});", name,
                     payload_json.empty() ? std::string_view("null") : payload_json);
}

Rect rect_of(const GdkRectangle& r) { return Rect{r.x, r.y, r.width, r.height}; }

Monitor monitor_of(GdkMonitor* m, int index) {
  Monitor mon;
  const char* model = gdk_monitor_get_model(m);
  mon.name = model ? model : fmt::format("monitor-{}", index);
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  mon.geometry = rect_of(r);
  gdk_monitor_get_workarea(m, &r);
  mon.work_area = rect_of(r);
  mon.scale = gdk_monitor_get_scale_factor(m);
  mon.primary = gdk_monitor_is_primary(m);
  return mon;
}

// The pointer grab for the window, with a blank pointer when it hides it.
bool grab_pointer(Window& w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!gw) return false;
  GdkCursor* cursor =
      w.cursor_hidden ? gdk_cursor_new_for_display(gdk_display_get_default(), GDK_BLANK_CURSOR) : nullptr;
  const bool granted = take_pointer_grab(gw, cursor);
  if (cursor) g_object_unref(cursor);
  return granted;
}

}  // namespace

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

std::expected<std::unique_ptr<App>, std::string> App::create(ShellOptions options) {
  if (!gdk_display_get_default()) return std::unexpected(std::string("no display: GTK is not initialised"));
  auto key = random_key();
  if (!key) return std::unexpected(key.error());
  auto impl = std::make_unique<Impl>();
  if (!options.open_external) options.open_external = open_with_xdg;
  if (!options.now) options.now = [] { return std::chrono::steady_clock::now(); };
  impl->options = std::move(options);
  impl->key = std::move(*key);
  impl->dispatcher = std::make_unique<ipc::Dispatcher>(impl->options.runtime);
  impl->context = webkit_web_context_new();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  std::unique_ptr<App> app(new App(std::move(impl)));
  register_schemes(*app->impl_, app->impl_->context);
  watch_destroyed_windows(*app->impl_);
  return app;
}

WebKitWebContext* context_for(App::Impl& impl, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return impl.context;
  if (const auto it = impl.data_contexts.find(dir->string()); it != impl.data_contexts.end()) return it->second;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  std::filesystem::permissions(*dir, std::filesystem::perms::owner_all, ec);
  const std::string base = dir->string();
  const std::string cache = (*dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);  // the context holds it
  register_schemes(impl, context);
  impl.data_contexts.emplace(base, context);
  return context;
}

App::~App() {
  unwatch_destroyed_windows(*impl_);
  while (!impl_->windows.empty()) gtk_widget_destroy(GTK_WIDGET(impl_->windows.begin()->second->window));
  g_object_unref(impl_->context);
  for (auto& [dir, context] : impl_->data_contexts) g_object_unref(context);
  g_main_loop_unref(impl_->loop);
}

ipc::Dispatcher& App::dispatcher() { return *impl_->dispatcher; }

void App::open_configured_windows() {
  if (context::kMainWindow.create && !has_window(context::kMainWindow.label))
    (void)open_window(WindowRequest{context::kMainWindow, std::string(context::kMainWindow.label), std::nullopt});
}

std::expected<void, std::string> App::open_window(const WindowRequest& request,
                                                  const std::optional<std::filesystem::path>& data_directory) {
  return build_window(*impl_, request, data_directory);
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, w] : impl_->windows) out.push_back(label);
  return out;
}

bool App::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

void App::emit(std::string_view event, std::string_view payload_json) {
  const std::string script = emit_script(event, payload_json);
  for (const auto& [label, w] : impl_->windows) evaluate(w->view, script);
}

bool App::emit_to(std::string_view label, std::string_view event, std::string_view payload_json) {
  Window* w = impl_->find(label);
  if (!w) return false;
  evaluate(w->view, emit_script(event, payload_json));
  return true;
}

void App::post(std::function<void()> work) { post_to_main(std::move(work)); }

void post_to_main(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  // Always queued: g_main_context_invoke would run it at once on a thread that finds
  // the main context free (the main thread blocked elsewhere), off the GTK thread.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool App::show(std::string_view label) {
  Window* w = impl_->find(label);
  if (w) gtk_widget_show(GTK_WIDGET(w->window));
  return w;
}

bool App::hide(std::string_view label) {
  Window* w = impl_->find(label);
  if (w) gtk_widget_hide(GTK_WIDGET(w->window));
  return w;
}

bool App::redraw(std::string_view label) {
  Window* w = impl_->find(label);
  if (!w) return false;
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w->window))) gdk_window_invalidate_rect(g, nullptr, TRUE);
  gtk_widget_queue_draw(GTK_WIDGET(w->window));
  return true;
}

bool App::unminimize(std::string_view label) {
  Window* w = impl_->find(label);
  if (w) gtk_window_deiconify(w->window);
  return w;
}

bool App::focus(std::string_view label) {
  Window* w = impl_->find(label);
  if (w) gtk_window_present(w->window);
  return w;
}

bool App::close(std::string_view label) {
  Window* w = impl_->find(label);
  if (w) gtk_widget_destroy(GTK_WIDGET(w->window));  // the destroy handler forgets it
  return w;
}

bool App::set_title(std::string_view label, std::string_view title) {
  Window* w = impl_->find(label);
  if (w) gtk_window_set_title(w->window, std::string(title).c_str());
  return w;
}

bool App::set_size(std::string_view label, int width, int height) {
  Window* w = impl_->find(label);
  if (!w) return false;
  if (w->fixed_size) fix_size(*w, width, height);
  gtk_window_resize(w->window, width, height);
  return true;
}

bool App::set_position(std::string_view label, int x, int y) {
  Window* w = impl_->find(label);
  if (w) gtk_window_move(w->window, x, y);
  return w;
}

bool App::set_always_on_top(std::string_view label, bool on) {
  Window* w = impl_->find(label);
  if (w) gtk_window_set_keep_above(w->window, on);
  return w;
}

bool App::set_cursor_grab(std::string_view label, bool grab) {
  Window* w = impl_->find(label);
  if (!w) return false;
  if (!grab) {
    if (w->grabbed) release_pointer_grab(gdk_display_get_default());
    w->grabbed = false;
    return true;
  }
  w->grabbed = grab_pointer(*w);
  return w->grabbed;
}

bool App::set_cursor_visible(std::string_view label, bool visible) {
  Window* w = impl_->find(label);
  if (!w) return false;
  w->cursor_hidden = !visible;
  GdkCursor* cursor = visible ? nullptr : gdk_cursor_new_for_display(gdk_display_get_default(), GDK_BLANK_CURSOR);
  for (GtkWidget* widget : {GTK_WIDGET(w->window), GTK_WIDGET(w->view)})
    if (GdkWindow* gw = gtk_widget_get_window(widget)) gdk_window_set_cursor(gw, cursor);
  if (cursor) g_object_unref(cursor);
  // A grab shows its own pointer: taken again with the new one.
  if (w->grabbed) w->grabbed = grab_pointer(*w);
  return true;
}

bool App::set_cursor_position(std::string_view label, int x, int y) {
  Window* w = impl_->find(label);
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gw || !pointer) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  const int scale = gdk_window_get_scale_factor(gw);
  gdk_device_warp(pointer, gdk_window_get_screen(gw), ox + x / scale, oy + y / scale);
  return true;
}

std::optional<std::pair<int, int>> App::inner_size(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w || !gtk_widget_get_realized(GTK_WIDGET(w->window))) return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
  return std::pair{gtk_widget_get_allocated_width(GTK_WIDGET(w->window)) * scale,
                   gtk_widget_get_allocated_height(GTK_WIDGET(w->window)) * scale};
}

std::optional<int> App::scale_factor(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  return gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
}

std::optional<Monitor> App::current_monitor(std::string_view label) const {
  Window* w = impl_->find(label);
  GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gw) : nullptr;
  if (!m) return std::nullopt;
  GdkDisplay* d = gdk_display_get_default();
  int index = 0;
  while (index < gdk_display_get_n_monitors(d) && gdk_display_get_monitor(d, index) != m) ++index;
  return monitor_of(m, index);
}

void App::add_window_listener(std::function<void(std::string_view, WindowEvent)> listener) {
  impl_->window_listeners.push_back(std::move(listener));
}

void App::set_close_request_handler(std::function<bool(std::string_view)> handler) {
  impl_->close_request = std::move(handler);
}

void notify_window_listeners(App::Impl& impl, const std::string& label, WindowEvent event) {
  // A copy: a listener may add another.
  const auto listeners = impl.window_listeners;
  for (const auto& listener : listeners) listener(label, event);
}

std::optional<bool> App::is_visible(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  return gtk_widget_get_visible(GTK_WIDGET(w->window)) != FALSE;
}

std::optional<Rect> App::outer_rect(std::string_view label) const {
  Window* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gw) return std::nullopt;
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  return rect_of(r);
}

std::optional<std::pair<int, int>> App::cursor_position() const {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return std::pair{x, y};
}

std::vector<Monitor> App::monitors() const {
  std::vector<Monitor> out;
  GdkDisplay* d = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_of(gdk_display_get_monitor(d, i), i));
  return out;
}

void App::run() { g_main_loop_run(impl_->loop); }
void App::quit() { g_main_loop_quit(impl_->loop); }

}  // namespace wevi_zivara_app_lib::shell
