#include "app/commands/session/forward_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/commands/call_args.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/tunnel/client_tunnels.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;
using namespace args;

Answer list_forwards_body(Call& c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) return Answer::error(std::move(client.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : (*client)->list_local_port_forwards()) out.push_back(wevi_zivara::tunnel::to_json(f));
  return Answer::json(out.dump());
}

Answer open_forward_body(Call& c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) return Answer::error(std::move(client.error()));
  const auto label = given_text(c, 5);
  auto opened = (*client)->open_local_port_forward_with_origin(
      text(c, 1), text(c, 2), number<std::uint16_t>(c, 3), maybe_number<std::uint16_t>(c, 4).value_or(0), "127.0.0.1",
      label ? std::optional<std::string>(*label) : std::nullopt, std::nullopt, false);
  if (!opened) return Answer::error(std::move(opened.error()));
  return Answer::json(wevi_zivara::tunnel::to_json(*opened).dump());
}

Answer close_forward_body(Call& c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) return Answer::error(std::move(client.error()));
  const std::string_view id = text(c, 1);
  // A blank id names no forward (the client reads one as all of them).
  const bool blank = wevi_proto::unicode::trim_white_space(id).empty();
  const std::size_t closed = blank ? 0 : (*client)->close_local_port_forward(id);
  return Answer::json(std::to_string(closed));
}

asio::awaitable<Answer> bridge_oauth_body(Call c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) co_return Answer::error(std::move(client.error()));
  auto op = (*client)->bridge_oauth_callback(text(c, 1), text(c, 2));
  auto answer = co_await std::move(op);
  if (!answer) co_return Answer::error(std::move(answer.error()));
  co_return Answer::json(nlohmann::json(*answer).dump());
}

}  // namespace

bool install_session_forward_commands(ipc::Dispatcher& dispatcher) {
  bool ok = true;
  ok &= dispatcher.set_body("list_zivara_port_forwards", ipc::SyncBody(list_forwards_body));
  ok &= dispatcher.set_body("open_zivara_port_forward", ipc::SyncBody(open_forward_body));
  ok &= dispatcher.set_body("close_zivara_port_forward", ipc::SyncBody(close_forward_body));
  ok &= dispatcher.set_body("bridge_zivara_oauth_callback", ipc::AsyncBody(bridge_oauth_body));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
