// Each body reads its decoded arguments by position in its row (the
// dispatcher has checked presence and type), calls the command and answers
// its value as JSON or its error text.
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "app/commands/session/terminal_target_install.hpp"

#include "app/commands/call_args.hpp"
#include "app/commands/session/exec_commands.hpp"
#include "app/commands/session/target_commands.hpp"
#include "app/commands/session/terminal_commands.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;
using namespace args;

std::optional<std::string> given_owned_text(const Call& c, std::size_t i) {
  const auto t = given_text(c, i);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

template <class T>
Answer terminal_target_answer(const std::expected<T, std::string>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>)
    return Answer::null();
  else
    return Answer::json(wevi_proto::json::write_text(*r));
}

asio::awaitable<Answer> open_terminal_body(Call c) {
  auto op = open_zivara_terminal(
      state_of(c), OpenTerminalArgs{text(c, 0), text(c, 1), given_owned_text(c, 2), given_owned_text(c, 3),
                                    number<std::uint16_t>(c, 4), number<std::uint16_t>(c, 5), given_owned_text(c, 6),
                                    maybe_flag(c, 7)});
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> attach_terminal_body(Call c) {
  auto op = attach_zivara_terminal(state_of(c),
                                   AttachTerminalArgs{text(c, 0), text(c, 1), text(c, 2), number<std::uint16_t>(c, 3),
                                                      number<std::uint16_t>(c, 4), maybe_number<std::uint64_t>(c, 5)});
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> close_terminal_body(Call c) {
  auto op = close_zivara_terminal(state_of(c), text(c, 0), text(c, 1), text(c, 2), maybe_flag(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> list_terminals_body(Call c) {
  auto op = list_zivara_terminals(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> detach_terminal_body(Call c) {
  auto op = detach_zivara_terminal(state_of(c), text(c, 0), text(c, 1), text(c, 2));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> rename_terminal_body(Call c) {
  auto op = rename_zivara_terminal(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_owned_text(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> terminal_environment_body(Call c) {
  auto op = check_zivara_terminal_environment(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> terminal_access_body(Call c) {
  auto op = verify_zivara_terminal_access(state_of(c), text(c, 0), text(c, 1), text(c, 2), maybe_flag(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> terminal_co_view_body(Call c) {
  auto op = open_zivara_local_terminal_co_view(state_of(c), text(c, 0), text(c, 1), text(c, 2));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> exec_command_body(Call c) {
  auto op =
      exec_zivara_command(state_of(c), ExecCommandArgs{text(c, 0), text(c, 1), text(c, 2), given_owned_text(c, 3),
                                                       given_owned_text(c, 4), maybe_number<std::uint64_t>(c, 5)});
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> paste_image_body(Call c) {
  auto op = paste_image_to_zivara_terminal(state_of(c), text(c, 0), text(c, 1), given_owned_text(c, 2), text(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> refresh_targets_body(Call c) {
  auto op = refresh_host_targets(state_of(c), text(c, 0));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> system_telemetry_body(Call c) {
  auto op = get_zivara_system_telemetry(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> display_modes_body(Call c) {
  auto op = list_zivara_display_modes(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> launch_app_body(Call c) {
  auto op = launch_zivara_app(state_of(c),
                              LaunchAppArgs{text(c, 0), text(c, 1), text(c, 2), flag(c, 3), given_owned_text(c, 4)});
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> control_target_body(Call c) {
  auto op = control_zivara_target(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_owned_text(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> list_apps_body(Call c) {
  auto op = list_zivara_apps(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> thumbnail_body(Call c) {
  auto op = capture_target_thumbnail(state_of(c), text(c, 0), text(c, 1), maybe_number<std::uint32_t>(c, 2));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> display_resolution_body(Call c) {
  auto op = set_zivara_display_resolution(state_of(c), text(c, 0), text(c, 1), number<std::uint32_t>(c, 2),
                                          number<std::uint32_t>(c, 3));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> create_virtual_display_body(Call c) {
  auto op = create_zivara_virtual_display(
      state_of(c), VirtualDisplayArgs{text(c, 0), number<std::uint32_t>(c, 1), number<std::uint32_t>(c, 2),
                                      maybe_number<std::uint32_t>(c, 3), maybe_flag(c, 4), given_owned_text(c, 5)});
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

asio::awaitable<Answer> remove_virtual_display_body(Call c) {
  auto op = remove_zivara_virtual_display(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return terminal_target_answer(r);
}

// The desktop application carries no QR decoder: every frame holds no code
// it can read. The arguments have been type-checked; the pixels are not looked at.
asio::awaitable<Answer> decode_qr_frame_body(Call) { co_return Answer::null(); }

}  // namespace

bool install_session_terminal_target_commands(ipc::Dispatcher& dispatcher) {
  const std::pair<std::string_view, asio::awaitable<Answer> (*)(Call)> bodies[] = {
      {"open_zivara_terminal", open_terminal_body},
      {"attach_zivara_terminal", attach_terminal_body},
      {"close_zivara_terminal", close_terminal_body},
      {"list_zivara_terminals", list_terminals_body},
      {"detach_zivara_terminal", detach_terminal_body},
      {"rename_zivara_terminal", rename_terminal_body},
      {"check_zivara_terminal_environment", terminal_environment_body},
      {"verify_zivara_terminal_access", terminal_access_body},
      {"open_zivara_local_terminal_co_view", terminal_co_view_body},
      {"exec_zivara_command", exec_command_body},
      {"paste_image_to_zivara_terminal", paste_image_body},
      {"refresh_host_targets", refresh_targets_body},
      {"get_zivara_system_telemetry", system_telemetry_body},
      {"list_zivara_display_modes", display_modes_body},
      {"launch_zivara_app", launch_app_body},
      {"control_zivara_target", control_target_body},
      {"decode_qr_rgba_frame", decode_qr_frame_body},
      {"list_zivara_apps", list_apps_body},
      {"capture_target_thumbnail", thumbnail_body},
      {"set_zivara_display_resolution", display_resolution_body},
      {"create_zivara_virtual_display", create_virtual_display_body},
      {"remove_zivara_virtual_display", remove_virtual_display_body},
  };
  bool all = true;
  for (const auto& [name, body] : bodies) all = dispatcher.set_body(name, ipc::AsyncBody(body)) && all;
  return all;
}

}  // namespace wevi_zivara_app_lib::commands
