// The dispatcher of the application's IPC commands (`app_invoke_handler`):
// finds the command by name, decodes its arguments, and runs a sync command
// at once on the calling (main) thread or an async one as a task on the
// runtime. Every invoke it takes is answered exactly once.
//
// Bodies are installed per command before the first invoke; a command
// without one decodes its arguments and answers
// "UNAVAILABLE: command <name> is not available in this build".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/ipc/args.hpp"
#include "app/ipc/command_table.hpp"
#include "app/ipc/invoke.hpp"

namespace wevi_zivara_app_lib::ipc {

// At most this many async commands run at once.
inline constexpr std::size_t kMaxInFlight = 1024;

// What a body receives: its row, the decoded payload arguments, and the
// context arguments its row takes (the others are left empty).
struct Call {
  const CommandRow* command = nullptr;
  Args args;
  std::shared_ptr<void> state;
  shell::App* app = nullptr;
  CallingWindow window;
};

using SyncBody = std::function<Answer(Call&)>;
using AsyncBody = std::function<asio::awaitable<Answer>(Call)>;

class Dispatcher {
 public:
  explicit Dispatcher(asio::any_io_executor runtime);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The application state the commands take; until then such a command
  // fails with the "state not managed" text.
  void manage_state(std::shared_ptr<void> state);

  // False when the name is no command of that mode.
  bool set_body(std::string_view name, SyncBody body);
  bool set_body(std::string_view name, AsyncBody body);

  // True when the name is a command of the table: the invoke then belongs to
  // it and is answered, now or later. False leaves the invoke untouched (the
  // shell answers "Command <name> not found").
  bool dispatch(Invoke& invoke);

  std::size_t in_flight() const { return in_flight_->load(std::memory_order_relaxed); }

 private:
  struct Row {
    SyncBody sync;
    AsyncBody async;
  };

  asio::any_io_executor runtime_;
  std::shared_ptr<void> state_;
  std::vector<Row> rows_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The context arguments of `row` from the invoke, after its payload
// arguments; the failure text of the first that fails.
std::expected<Call, std::string> make_call(const CommandRow& row, Invoke& invoke, std::shared_ptr<void> state);

}  // namespace wevi_zivara_app_lib::ipc
