#include "app/commands/session/input_commands.hpp"

#include "app/commands/call_args.hpp"
#include "proto/json/writer.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<std::expected<std::string, std::string>> send_zivara_key_combo(ZivaraAppState& state,
                                                                               std::string host_id,
                                                                               std::string target_id,
                                                                               std::string combo) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->send_key_combo(std::move(target_id), std::move(combo));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> release_zivara_modifiers(ZivaraAppState& state, std::string host_id,
                                                                           std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->release_all_modifiers(std::move(target_id));
  co_await std::move(op);
  co_return std::expected<void, std::string>{};
}

namespace {

using ipc::Answer;
using ipc::Call;
using namespace args;

asio::awaitable<Answer> key_combo_body(Call c) {
  auto op = send_zivara_key_combo(state_of(c), text(c, 0), text(c, 1), text(c, 2));
  auto detail = co_await std::move(op);
  if (!detail) co_return Answer::error(std::move(detail.error()));
  std::string out;
  wevi_proto::json::Writer(out).string(*detail);
  co_return Answer::json(std::move(out));
}

asio::awaitable<Answer> release_body(Call c) {
  auto op = release_zivara_modifiers(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

}  // namespace

bool install_session_input_commands(ipc::Dispatcher& dispatcher) {
  bool ok = dispatcher.set_body("send_zivara_key_combo", ipc::AsyncBody(key_combo_body));
  ok &= dispatcher.set_body("release_zivara_modifiers", ipc::AsyncBody(release_body));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
