// The shell's own commands that the gate granted: events, the application's
// identity and the window requests. Other granted plugin commands (menus,
// tray, images, paths, resources, web views) have no body in this shell.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/shell/app_impl.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

using nlohmann::json;

json rect_json(const Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

json monitor_json(const Monitor& m) {
  return {{"name", m.name},
          {"position", {{"x", m.geometry.x}, {"y", m.geometry.y}}},
          {"size", {{"width", m.geometry.width}, {"height", m.geometry.height}}},
          {"work_area", rect_json(m.work_area)},
          {"scale_factor", m.scale}};
}

// The two numbers `a` and `b` of an object value ({"width":W,"height":H}).
std::optional<std::pair<int, int>> number_pair(const json& value, const char* a, const char* b) {
  // The contains tests must come first, because indexing a const object with a missing key is
  // undefined in this library. Fractions are cut off by the int conversion: 800.6 gives 800.
  if (!value.is_object() || !value.contains(a) || !value.contains(b) || !value[a].is_number() || !value[b].is_number())
    return std::nullopt;
  return std::pair{value[a].get<int>(), value[b].get<int>()};
}

// Runs an event command and answers null on success. An "event" argument that is not a string
// makes value() throw, which run_builtin turns into an error answer.
std::expected<json, std::string> run_event(App& app, std::string_view name, const json& args) {
  if (name == "listen" || name == "unlisten") return json(nullptr);  // listeners live in the page
  const std::string event = args.value("event", std::string());
  if (event.empty()) return std::unexpected(std::string("an event name is required"));
  // The payload is turned back into JSON text for emit and emit_to. A missing one is sent as null.
  const std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
  if (name == "emit") {
    app.emit(event, payload);
    return json(nullptr);
  }
  // emit_to: the target is a label, or an object with a label.
  const json& t = args.contains("target") ? args["target"] : json();
  // Both "main" and {"label":"main"} give the label "main". Any other kind of target gives an
  // empty label.
  const std::string label = t.is_string() ? t.get<std::string>() : t.is_object() ? t.value("label", "") : "";
  app.emit_to(label, event, payload);
  return json(nullptr);
}

std::expected<json, std::string> run_app(std::string_view name) {
  if (name == "name") return json(std::string(context::kProductName));
  if (name == "version") return json(std::string(context::kVersion));
  if (name == "identifier") return json(std::string(context::kAppIdentifier));
  if (name == "shell_version")
    return json(
        fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
  if (name == "bundle_type") return json(nullptr);
  if (name == "supports_multiple_windows") return json(true);
  if (name == "register_listener" || name == "remove_listener") return json(nullptr);
  // An empty error marks an unknown name. run_builtin replaces it with a message that names the
  // full command.
  return std::unexpected(std::string());
}

// Acts on the window named by the "label" argument, or on the caller's own when there is none, so
// one window can drive another. Names are tested in turn, and one that matches nothing ends in the
// empty error.
std::expected<json, std::string> run_window(App& app, Window& w, std::string_view name, const json& args) {
  const std::string label = args.value("label", w.label);
  // This check must precede the lookup below, which uses the found window without testing for
  // null.
  if (!app.has_window(label)) return std::unexpected(fmt::format("window not found: {}", label));
  const json value = args.contains("value") ? args["value"] : json();
  GtkWindow* gw = app.impl().find(label)->window;
  // GTK has no GdkWindow for a widget until it is realized. The state is then zero, and the flag
  // queries answer false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const auto flag = [&](GdkWindowState s) { return json((state & s) != 0); };
  if (name == "title") return json(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  // The comma operator runs the call first and then yields null as the command's answer.
  if (name == "show") return app.show(label), json(nullptr);
  if (name == "hide") return app.hide(label), json(nullptr);
  // A close asks, as the user's close does (the close handler may keep the window); a destroy does not.
  if (name == "close") return gtk_window_close(gw), json(nullptr);
  if (name == "destroy") return app.close(label), json(nullptr);
  if (name == "unminimize") return app.unminimize(label), json(nullptr);
  if (name == "set_focus") return app.focus(label), json(nullptr);
  if (name == "set_always_on_top")
    return app.set_always_on_top(label, value.is_boolean() && value.get<bool>()), json(nullptr);
  if (name == "set_fullscreen") {
    // A missing or non-boolean value counts as false, so it leaves fullscreen.
    value.is_boolean() && value.get<bool>() ? gtk_window_fullscreen(gw) : gtk_window_unfullscreen(gw);
    return json(nullptr);
  }
  if (name == "set_size") {
    const auto size = number_pair(value, "width", "height");
    if (!size) return std::unexpected(std::string("set_size takes {\"value\":{\"width\":W,\"height\":H}}"));
    app.set_size(label, size->first, size->second);
    return json(nullptr);
  }
  if (name == "set_position") {
    const auto at = number_pair(value, "x", "y");
    if (!at) return std::unexpected(std::string("set_position takes {\"value\":{\"x\":X,\"y\":Y}}"));
    app.set_position(label, at->first, at->second);
    return json(nullptr);
  }
  if (name == "internal_toggle_maximize") {
    (state & GDK_WINDOW_STATE_MAXIMIZED) ? gtk_window_unmaximize(gw) : gtk_window_maximize(gw);
    return json(nullptr);
  }
  if (name == "start_dragging") {
    // The drag is started as if by button 1 at the current pointer position. When the position is
    // unknown nothing moves, but the command still succeeds.
    if (const auto p = app.cursor_position()) gtk_window_begin_move_drag(gw, 1, p->first, p->second, GDK_CURRENT_TIME);
    return json(nullptr);
  }
  if (name == "is_visible") return json(gtk_widget_get_visible(GTK_WIDGET(gw)) != FALSE);
  if (name == "is_focused") return json(gtk_window_is_active(gw) != FALSE);
  if (name == "is_maximized") return flag(GDK_WINDOW_STATE_MAXIMIZED);
  if (name == "is_minimized") return flag(GDK_WINDOW_STATE_ICONIFIED);
  if (name == "is_fullscreen") return flag(GDK_WINDOW_STATE_FULLSCREEN);
  if (name == "is_always_on_top") return flag(GDK_WINDOW_STATE_ABOVE);
  // The shell keeps one fixed_size flag per window, and it answers both questions.
  if (name == "is_resizable" || name == "is_maximizable") return json(!app.impl().find(label)->fixed_size);
  if (name == "is_decorated") return json(gtk_window_get_decorated(gw) != FALSE);
  if (name == "is_closable") return json(gtk_window_get_deletable(gw) != FALSE);
  if (name == "is_minimizable" || name == "is_enabled") return json(true);
  if (name == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return json{{"width", width}, {"height", height}};
  }
  if (name == "inner_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return json{{"x", x}, {"y", y}};
  }
  if (name == "outer_size" || name == "outer_position") {
    // Without a known outer rectangle the answer is all zeros rather than an error.
    const Rect r = app.outer_rect(label).value_or(Rect{});
    return name == "outer_size" ? json{{"width", r.width}, {"height", r.height}} : json{{"x", r.x}, {"y", r.y}};
  }
  if (name == "scale_factor") return json(gtk_widget_get_scale_factor(GTK_WIDGET(gw)));
  if (name == "cursor_position") {
    const auto p = app.cursor_position();
    return p ? json{{"x", p->first}, {"y", p->second}} : json(nullptr);
  }
  if (name == "get_all_windows") return json(app.window_labels());
  if (name == "theme" || name == "activity_name" || name == "scene_identifier") return json(nullptr);
  // Monitors are listed only once the names above have failed to match, so the other commands do
  // not pay for it.
  const auto monitors = app.monitors();
  if (name == "available_monitors") {
    // Starting from an array makes an empty list come out as [] rather than null.
    json out = json::array();
    for (const auto& m : monitors) out.push_back(monitor_json(m));
    return out;
  }
  if (name == "primary_monitor" || name == "current_monitor" || name == "monitor_from_point") {
    GdkDisplay* d = gdk_display_get_default();
    // monitor_from_point reads x and y from the top level of the arguments, not from "value", and
    // each defaults to 0.
    GdkMonitor* m = name == "primary_monitor" ? gdk_display_get_primary_monitor(d)
                    : name == "current_monitor"
                        ? (gdk ? gdk_display_get_monitor_at_window(d, gdk) : nullptr)
                        : gdk_display_get_monitor_at_point(d, args.value("x", 0), args.value("y", 0));
    // Finds the monitor's index in the display and uses it to pick the entry from app.monitors(),
    // so both lists must be in the same order. The size test covers a shorter list.
    for (int i = 0; m && i < gdk_display_get_n_monitors(d); ++i)
      if (gdk_display_get_monitor(d, i) == m && static_cast<std::size_t>(i) < monitors.size())
        return monitor_json(monitors[static_cast<std::size_t>(i)]);
    // Reached when GDK names no such monitor, for example when no primary one is set.
    return json(nullptr);
  }
  return std::unexpected(std::string());
}

}  // namespace

// Splits the command, hands it to the plugin's function and returns the result as JSON text. The
// command must start with "plugin:", because the prefix is skipped by length and not checked.
std::expected<std::string, std::string> run_builtin(App::Impl& impl, Window& caller, std::string_view command,
                                                    std::string_view args_json) {
  // "plugin:<plugin>|<name>"
  const auto bar = command.find('|');
  // For "plugin:window|set_size" the bar is at 13, so plugin takes 13 - 7 = 6 characters,
  // "window", and name gets "set_size". Without a bar both are empty.
  const std::string_view plugin = command.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
  const std::string_view name = bar == std::string_view::npos ? std::string_view() : command.substr(bar + 1);
  // With exceptions off, bad JSON yields a discarded value. That is not an object, so it becomes
  // {} like any other non-object.
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) args = json::object();
  // Starts as the empty "not supported" marker, which stays in place when no plugin below matches.
  std::expected<json, std::string> got = std::unexpected(std::string());
  // Arguments of the wrong type throw from the JSON library. Catching them here turns a page's
  // mistake into an error answer.
  try {
    if (plugin == "event") got = run_event(*impl.app, name, args);
    if (plugin == "app") got = run_app(name);
    if (plugin == "window") got = run_window(*impl.app, caller, name, args);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("invalid args for command {}: {}", command, e.what()));
  }
  if (!got) {
    if (got.error().empty()) return std::unexpected(fmt::format("Command {} not supported by this shell", command));
    return std::unexpected(std::move(got.error()));
  }
  return got->dump();
}

}  // namespace wevi_zivara_app_lib::shell
