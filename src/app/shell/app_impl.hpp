// The shell's inside, shared by its sources; only they include GTK.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"

namespace wevi_zivara_app_lib::shell {

// One window and its single web view. `alive` goes false when the web view
// is destroyed; answers still on their way are then dropped.
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // The origin of the address the shell itself opened, when not one of the
  // application's own pages: navigations may stay on it.
  std::string start_origin;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  std::deque<std::chrono::steady_clock::time_point> reloads;  // after web process crashes
  bool fixed_size = false;                                    // the user cannot resize it; its size comes from set_size
  bool grabbed = false;                                       // holds the pointer grab
  bool cursor_hidden = false;                                 // a blank pointer over it, also as the grab's
};

// x11_grab.cpp: the pointer grab of a window, confined to it on X11 (true when granted), and
// its release.
bool take_pointer_grab(GdkWindow* window, GdkCursor* cursor);
void release_pointer_grab(GdkDisplay* display);

// tray.cpp: an application indicator and its menu.
struct Tray;
void destroy_tray(Tray* tray);
struct TrayDeleter {
  void operator()(Tray* tray) const { destroy_tray(tray); }
};

// x11_destroyed.cpp: on X11, a window another client destroyed ends as if closed, and the X
// errors on it no longer end the process. From the shell's start to its end.
void watch_destroyed_windows(App::Impl& impl);
void unwatch_destroyed_windows(App::Impl& impl);

struct App::Impl {
  App* app = nullptr;
  ShellOptions options;
  WebKitWebContext* context = nullptr;
  std::string key;  // proves a call comes from a top frame's bridge
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GMainLoop* loop = nullptr;
  std::vector<std::function<void(std::string_view, WindowEvent)>> window_listeners;
  std::unique_ptr<Tray, TrayDeleter> tray;
  std::function<bool(std::string_view)> close_request;
  // Web contexts with a storage of their own, by data directory.
  std::map<std::string, WebKitWebContext*, std::less<>> data_contexts;

  Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find(WebKitWebView* view) const {
    for (const auto& [label, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }
};

// Tells the window listeners; a listener may close windows.
void notify_window_listeners(App::Impl& impl, const std::string& label, WindowEvent event);

// Runs `work` on the main thread (from any thread, also after the App is gone).
void post_to_main(std::function<void()> work);

// bridge.cpp: the page's side of IPC and the handlers of its messages.
std::string bridge_script(std::string_view key);
void install_bridge(App::Impl& impl, WebKitUserContentManager* manager);
void register_schemes(App::Impl& impl, WebKitWebContext* context);
// app.cpp: the shell's web context, or the one whose storage is in `dir`.
WebKitWebContext* context_for(App::Impl& impl, const std::optional<std::filesystem::path>& dir);
void evaluate(WebKitWebView* view, const std::string& script);

// builtin.cpp: the shell's own "plugin:" commands that the gate let through.
// The answer is JSON text, or an error text.
std::expected<std::string, std::string> run_builtin(App::Impl& impl, Window& caller, std::string_view command,
                                                    std::string_view args_json);

// window.cpp
std::expected<void, std::string> build_window(App::Impl& impl, const WindowRequest& request,
                                              const std::optional<std::filesystem::path>& data_directory);
// Holds a fixed-size window at exactly this size (logical pixels): GTK would size
// a non-resizable window by its web view's preferred size instead.
void fix_size(Window& w, int width, int height);

}  // namespace wevi_zivara_app_lib::shell
