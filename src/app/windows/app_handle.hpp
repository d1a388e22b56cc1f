// The application handle the window operations, the watcher and the event
// handlers work on: the shell, the asynchronous runtime and, once the setup
// step hands it over, the application state. Lives as long as the shell.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "app/shell/shell.hpp"
#include "app/state/app_state.hpp"
#include "app/state/window_streams.hpp"

namespace wevi_zivara_app_lib::windows {

class AppHandle {
 public:
  AppHandle(shell::App& app, asio::any_io_executor runtime) : app_(app), runtime_(std::move(runtime)) {}
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  shell::App& app() { return app_; }
  const asio::any_io_executor& runtime() const { return runtime_; }
  // On the main thread; never taken away again.
  void manage_state(std::shared_ptr<ZivaraAppState> state) { state_ = std::move(state); }
  ZivaraAppState* state() const { return state_.get(); }
  const std::shared_ptr<ZivaraAppState>& shared_state() const { return state_; }

 private:
  shell::App& app_;
  asio::any_io_executor runtime_;
  std::shared_ptr<ZivaraAppState> state_;
};

// The state's questions about windows, answered by the shell.
class ShellWindowQuery final : public WindowQuery {
 public:
  explicit ShellWindowQuery(shell::App& app) : app_(app) {}
  bool window_exists(std::string_view label) override { return app_.has_window(label); }
  std::optional<bool> window_visible(std::string_view label) override { return app_.is_visible(label); }

 private:
  shell::App& app_;
};

}  // namespace wevi_zivara_app_lib::windows
