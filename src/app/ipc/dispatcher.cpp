#include "app/ipc/dispatcher.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace wevi_zivara_app_lib::ipc {
namespace {

Answer unavailable(const CommandRow& row) {
  return Answer::error(fmt::format("UNAVAILABLE: command {} is not available in this build", row.name));
}

Answer failed(const CommandRow& row, const std::exception& e) {
  return Answer::error(fmt::format("INTERNAL: command {} failed: {}", row.name, e.what()));
}

// Gives the slot back when the task ends, however it ends.
struct InFlight {
  explicit InFlight(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) {}
  InFlight(InFlight&&) noexcept = default;  // leaves the source empty
  InFlight& operator=(InFlight&&) = delete;
  std::shared_ptr<std::atomic<std::size_t>> count;
  ~InFlight() {
    if (count) count->fetch_sub(1, std::memory_order_relaxed);
  }
};

asio::awaitable<void> run_async(const CommandRow* row, Invoke invoke, std::shared_ptr<void> state, AsyncBody body,
                                InFlight slot) {
  // Moved in, so that the slot is held exactly as long as the task lives.
  const InFlight held = std::move(slot);
  auto call = make_call(*row, invoke, std::move(state));
  if (!call) {
    invoke.reply.answer(Answer::error(std::move(call.error())));
    co_return;
  }
  if (!body) {
    invoke.reply.answer(unavailable(*row));
    co_return;
  }
  Answer answer;
  try {
    answer = co_await body(std::move(*call));
  } catch (const std::exception& e) {
    answer = failed(*row, e);
  }
  invoke.reply.answer(std::move(answer));
}

}  // namespace

std::expected<Call, std::string> make_call(const CommandRow& row, Invoke& invoke, std::shared_ptr<void> state) {
  auto args = decode_args(row, invoke.payload);
  if (!args) return std::unexpected(std::move(args.error()));
  Call call;
  call.command = &row;
  call.args = std::move(*args);
  if (row.context & kState) {
    if (!state)
      return std::unexpected(fmt::format(
          "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
          row.name));
    call.state = std::move(state);
  }
  if (row.context & kApp) call.app = invoke.app;
  if (row.context & kWindow) {
    if (!invoke.window) return std::unexpected(std::string("current webview is not a WebviewWindow"));
    call.window = *invoke.window;
  }
  return call;
}

Dispatcher::Dispatcher(asio::any_io_executor runtime) : runtime_(std::move(runtime)), rows_(command_table().size()) {}

void Dispatcher::manage_state(std::shared_ptr<void> state) { state_ = std::move(state); }

bool Dispatcher::set_body(std::string_view name, SyncBody body) {
  const auto i = find_command(name);
  if (!i || command_table()[*i].mode != Mode::Sync) return false;
  rows_[*i].sync = std::move(body);
  return true;
}

bool Dispatcher::set_body(std::string_view name, AsyncBody body) {
  const auto i = find_command(name);
  if (!i || command_table()[*i].mode != Mode::Async) return false;
  rows_[*i].async = std::move(body);
  return true;
}

bool Dispatcher::dispatch(Invoke& invoke) {
  const auto index = find_command(invoke.command);
  if (!index) return false;
  const CommandRow& row = command_table()[*index];
  if (invoke.payload.size() > kMaxPayloadBytes) {
    invoke.reply.answer(Answer::error(
        fmt::format("payload too large: command {} takes at most {} bytes; send the data in smaller parts", row.name,
                    kMaxPayloadBytes)));
    return true;
  }
  if (row.mode == Mode::Sync) {
    auto call = make_call(row, invoke, state_);
    if (!call) {
      invoke.reply.answer(Answer::error(std::move(call.error())));
      return true;
    }
    const SyncBody& body = rows_[*index].sync;
    if (!body) {
      invoke.reply.answer(unavailable(row));
      return true;
    }
    Answer answer;
    try {
      answer = body(*call);
    } catch (const std::exception& e) {
      answer = failed(row, e);
    }
    invoke.reply.answer(std::move(answer));
    return true;
  }
  if (in_flight_->fetch_add(1, std::memory_order_relaxed) >= kMaxInFlight) {
    in_flight_->fetch_sub(1, std::memory_order_relaxed);
    invoke.reply.answer(Answer::error("BUSY: too many commands in flight"));
    return true;
  }
  asio::co_spawn(runtime_, run_async(&row, std::move(invoke), state_, rows_[*index].async, InFlight{in_flight_}),
                 asio::detached);
  return true;
}

}  // namespace wevi_zivara_app_lib::ipc
