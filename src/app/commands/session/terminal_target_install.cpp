// Each body reads its decoded arguments by position in its row (the
// dispatcher has checked presence and type), calls the command and answers
// its value as JSON or its error text.
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "app/commands/session/terminal_target_install.hpp"

#include "app/commands/session/exec_commands.hpp"
#include "app/commands/session/target_commands.hpp"
#include "app/commands/session/terminal_commands.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

const ZivaraAppState& state_in(const Call& c) { return *static_cast<const ZivaraAppState*>(c.state.get()); }
std::string arg_text(const Call& c, std::size_t i) { return *c.args.get<std::string>(i); }
std::optional<std::string> arg_maybe_text(const Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return arg_text(c, i);
}
bool arg_flag(const Call& c, std::size_t i) { return *c.args.get<bool>(i); }
std::optional<bool> arg_maybe_flag(const Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return arg_flag(c, i);
}
std::uint64_t arg_u64(const Call& c, std::size_t i) { return *c.args.get<std::uint64_t>(i); }
std::uint16_t arg_u16(const Call& c, std::size_t i) { return static_cast<std::uint16_t>(arg_u64(c, i)); }
std::optional<std::uint64_t> arg_maybe_u64(const Call& c, std::size_t i) {
  if (!c.args.present(i)) return std::nullopt;
  return arg_u64(c, i);
}

template <class T>
Answer answer(const std::expected<T, std::string>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>)
    return Answer::null();
  else
    return Answer::json(wevi_proto::json::write_text(*r));
}

asio::awaitable<Answer> open_terminal(Call c) {
  auto op = open_zivara_terminal(
      state_in(c), OpenTerminalArgs{arg_text(c, 0), arg_text(c, 1), arg_maybe_text(c, 2), arg_maybe_text(c, 3),
                                    arg_u16(c, 4), arg_u16(c, 5), arg_maybe_text(c, 6), arg_maybe_flag(c, 7)});
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> attach_terminal(Call c) {
  auto op = attach_zivara_terminal(state_in(c), AttachTerminalArgs{arg_text(c, 0), arg_text(c, 1), arg_text(c, 2),
                                                                   arg_u16(c, 3), arg_u16(c, 4), arg_maybe_u64(c, 5)});
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> close_terminal(Call c) {
  auto op = close_zivara_terminal(state_in(c), arg_text(c, 0), arg_text(c, 1), arg_text(c, 2), arg_maybe_flag(c, 3));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> list_terminals(Call c) {
  auto op = list_zivara_terminals(state_in(c), arg_text(c, 0), arg_text(c, 1));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> exec_command(Call c) {
  auto op = exec_zivara_command(state_in(c),
                                ExecCommandArgs{arg_text(c, 0), arg_text(c, 1), arg_text(c, 2), arg_maybe_text(c, 3),
                                                arg_maybe_text(c, 4), arg_maybe_u64(c, 5)});
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> paste_image(Call c) {
  auto op =
      paste_image_to_zivara_terminal(state_in(c), arg_text(c, 0), arg_text(c, 1), arg_maybe_text(c, 2), arg_text(c, 3));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> refresh_targets(Call c) {
  auto op = refresh_host_targets(state_in(c), arg_text(c, 0));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> system_telemetry(Call c) {
  auto op = get_zivara_system_telemetry(state_in(c), arg_text(c, 0), arg_text(c, 1));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> display_modes(Call c) {
  auto op = list_zivara_display_modes(state_in(c), arg_text(c, 0), arg_text(c, 1));
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> launch_app(Call c) {
  auto op = launch_zivara_app(
      state_in(c), LaunchAppArgs{arg_text(c, 0), arg_text(c, 1), arg_text(c, 2), arg_flag(c, 3), arg_maybe_text(c, 4)});
  auto r = co_await std::move(op);
  co_return answer(r);
}

asio::awaitable<Answer> control_target(Call c) {
  auto op = control_zivara_target(state_in(c), arg_text(c, 0), arg_text(c, 1), arg_text(c, 2), arg_maybe_text(c, 3));
  auto r = co_await std::move(op);
  co_return answer(r);
}

// The desktop application carries no QR decoder: every frame holds no code
// it can read. The arguments have been type-checked; the pixels are not looked at.
asio::awaitable<Answer> decode_qr_frame(Call) { co_return Answer::null(); }

}  // namespace

bool install_terminal_target_commands(ipc::Dispatcher& dispatcher) {
  const std::pair<std::string_view, asio::awaitable<Answer> (*)(Call)> bodies[] = {
      {"open_zivara_terminal", open_terminal},      {"attach_zivara_terminal", attach_terminal},
      {"close_zivara_terminal", close_terminal},    {"list_zivara_terminals", list_terminals},
      {"exec_zivara_command", exec_command},        {"paste_image_to_zivara_terminal", paste_image},
      {"refresh_host_targets", refresh_targets},    {"get_zivara_system_telemetry", system_telemetry},
      {"list_zivara_display_modes", display_modes}, {"launch_zivara_app", launch_app},
      {"control_zivara_target", control_target},    {"decode_qr_rgba_frame", decode_qr_frame},
  };
  bool all = true;
  for (const auto& [name, body] : bodies) all = dispatcher.set_body(name, ipc::AsyncBody(body)) && all;
  return all;
}

}  // namespace wevi_zivara_app_lib::commands
