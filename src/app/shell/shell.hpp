// The web view shell (GTK 3 + WebKitGTK 4.1): the application's windows, the
// "wevi" scheme that serves the embedded UI, the IPC bridge into the
// dispatcher, and the shell's own built-in commands.
//
// Everything here runs on the GTK main thread, except `post`, which any
// thread may call. No GTK type appears in this header.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "app/context/asset_table.hpp"
#include "app/context/gate.hpp"
#include "app/context/shell_config.hpp"
#include "app/ipc/dispatcher.hpp"

namespace wevi_zivara_app_lib::shell {

// An answer of a scheme the shell serves through a handler: status, headers
// in order, body.
struct SchemeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct ShellOptions {
  const context::AssetTable* assets = nullptr;  // the embedded UI
  asio::any_io_executor runtime;                // where async commands run
  context::Build build = context::Build::Release;
  // Opens an http or https address a page tried to navigate to or open in a
  // new window: by default `xdg-open <address>`, the address one argument.
  std::function<void(const std::string&)> open_external;
  // The clock that counts the reloads after web process crashes (at most 3
  // a minute): by default the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The hot UI bundle's "weviota" scheme (registered secure and CORS-enabled):
  // every request's method and URI to this handler, on the main thread. None:
  // the scheme is not registered.
  std::function<SchemeAnswer(std::string_view method, std::string_view uri)> hot_ui_scheme;
};

// A length or position in pixels: the nearest integer, halves away from zero,
// limited to the signed 32-bit range; 0 for a value that is not a number.
inline int round_to_i32(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (r >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(r);
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  std::string name;
  Rect geometry;   // logical pixels
  Rect work_area;  // without panels and docks
  double scale = 1;
  bool primary = false;
};

// One entry of the tray icon's menu; `id` names it to the menu handler.
enum class TrayItemKind { Plain, Check, Separator };
struct TrayMenuItem {
  TrayItemKind kind = TrayItemKind::Plain;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayIconRequest {
  std::string id;
  std::string icon_name;  // a themed icon's name
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::function<void(const std::string& item_id)> on_menu_item;  // on the main thread
};

// What a window went through, for the listeners of `add_window_listener`.
enum class WindowEvent { FocusLost, Hidden, Destroyed };

// Opening a window: the entry's settings, its page either a path of the
// embedded UI ("index.html?view=settings") or, with `address`, that address.
struct WindowRequest {
  context::WindowEntry entry;
  std::string label;
  std::optional<std::string> address;
};

class App {
 public:
  // Needs GTK initialised on the calling thread, which becomes the main thread.
  static std::expected<std::unique_ptr<App>, std::string> create(ShellOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ipc::Dispatcher& dispatcher();

  // Opens every configured window marked "create" (the main window).
  void open_configured_windows();
  // `data_directory` gives the window's web view a storage of its own there
  // (created when missing, 0700) instead of the shell's default one.
  std::expected<void, std::string> open_window(const WindowRequest& request,
                                               const std::optional<std::filesystem::path>& data_directory = {});
  std::vector<std::string> window_labels() const;
  bool has_window(std::string_view label) const;

  // Sends the event with its JSON payload to every window's listeners.
  void emit(std::string_view event, std::string_view payload_json);
  bool emit_to(std::string_view label, std::string_view event, std::string_view payload_json);

  // Queues `work` for the main thread, also when called there; from any thread.
  void post(std::function<void()> work);

  // Window requests; false when no window has that label.
  bool show(std::string_view label);
  bool hide(std::string_view label);
  // Draws the whole window again (an area another window left may keep that
  // window's picture otherwise).
  bool redraw(std::string_view label);
  bool unminimize(std::string_view label);
  bool focus(std::string_view label);
  bool close(std::string_view label);
  bool set_title(std::string_view label, std::string_view title);
  bool set_size(std::string_view label, int width, int height);
  bool set_position(std::string_view label, int x, int y);
  bool set_always_on_top(std::string_view label, bool on);
  // Grabs the pointer for the window, on X11 also confined to its area (true
  // only when the grab was granted), or releases the grab (true when the
  // window exists).
  bool set_cursor_grab(std::string_view label, bool grab);
  // Hides or shows the pointer over the window, also while it is grabbed.
  bool set_cursor_visible(std::string_view label, bool visible);
  // Puts the pointer at (x, y) physical pixels of the window's inner area.
  bool set_cursor_position(std::string_view label, int x, int y);
  // The inner area's size in physical pixels.
  std::optional<std::pair<int, int>> inner_size(std::string_view label) const;
  // The window's scale factor (physical pixels per logical one).
  std::optional<int> scale_factor(std::string_view label) const;
  // The monitor most of the window is on.
  std::optional<Monitor> current_monitor(std::string_view label) const;
  std::optional<bool> is_visible(std::string_view label) const;
  std::optional<Rect> outer_rect(std::string_view label) const;
  std::optional<std::pair<int, int>> cursor_position() const;
  std::vector<Monitor> monitors() const;

  // The tray icon, an application indicator on the desktop's status-notifier
  // watcher; an error (the indicator library or the watcher missing) says why
  // there is none. The icon lives as long as the App.
  std::expected<void, std::string> create_tray(TrayIconRequest request);
  bool has_tray(std::string_view id) const;
  bool set_tray_menu(std::string_view id, const std::vector<TrayMenuItem>& menu);
  bool set_tray_tooltip(std::string_view id, std::string_view tooltip);

  // Called on the main thread for every window's focus loss, hiding and
  // destruction (before the window is forgotten), in the order added.
  void add_window_listener(std::function<void(std::string_view label, WindowEvent event)> listener);

  // Asked on the main thread when the user asks to close a window (its close
  // button, the window manager's delete message): true lets it close, false
  // keeps it. Without a handler every such close goes ahead.
  void set_close_request_handler(std::function<bool(std::string_view label)> handler);

  // Runs the GTK main loop until `quit`.
  void run();
  void quit();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wevi_zivara_app_lib::shell
