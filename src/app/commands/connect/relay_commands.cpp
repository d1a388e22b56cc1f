#include "app/commands/connect/relay_commands.hpp"

#include <memory>

#include "app/commands/connect/pipeline.hpp"
#include "app/commands/connect/relay_connect.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

std::shared_ptr<ZivaraAppState> relay_state(const Call& c) { return std::static_pointer_cast<ZivaraAppState>(c.state); }

std::optional<std::string> relay_text_arg(const Call& c, std::size_t i) {
  const auto* s = c.args.get<std::string>(i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool relay_flag_arg(const Call& c, std::size_t i) {
  const bool* b = c.args.get<bool>(i);
  return b && *b;
}

// A secret argument (PIN, access key): the argument's own copy is wiped once taken.
std::optional<std::string> relay_secret_arg(Call& c, std::size_t i) {
  std::string* s = c.args.mutable_text(i);
  if (!s) return std::nullopt;
  std::optional<std::string> secret(*s);
  wipe_pin(*s);
  return secret;
}

template <class T>
Answer relay_json(const T& v) {
  return Answer::json(wevi_proto::json::write_text(v));
}

template <class T>
Answer relay_result(const std::expected<T, std::string>& r) {
  return r ? relay_json(*r) : Answer::error(r.error());
}

using RelayEnv = std::shared_ptr<const RelayCommandsEnv>;

asio::awaitable<Answer> reconnect_body(Call c) {
  auto pin = relay_secret_arg(c, 1);
  auto run = reconnect_host_via_relay_inner(relay_state(c), *c.args.get<std::string>(0), std::move(pin));
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

asio::awaitable<Answer> cloud_relay_body(Call c) {
  auto pin = relay_secret_arg(c, 1);
  auto run =
      connect_cloud_relay_node_inner(relay_state(c), *c.args.get<std::string>(0), std::move(pin), relay_text_arg(c, 2));
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

asio::awaitable<Answer> mesh_body(Call c, RelayEnv env) {
  MeshConnectArgs args;
  args.node = *c.args.get<wevi_proto::cloud::MeshNodeSummary>(0);
  args.security_pin = relay_secret_arg(c, 1);
  args.self_hosted_relay_id = relay_text_arg(c, 2);
  args.preferred_official_node_id = relay_text_arg(c, 3);
  args.force_reconnect = relay_flag_arg(c, 4);
  auto run = smart_connect_mesh_node_inner(relay_state(c), std::move(args), env->race);
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

asio::awaitable<Answer> peer_code_body(Call c, RelayEnv env) {
  auto pin = relay_secret_arg(c, 1);
  auto run =
      connect_private_cloud_peer_id_inner(relay_state(c), *c.args.get<std::string>(0), std::move(pin), env->peer_code);
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

asio::awaitable<Answer> room_body(Call c) {
  auto key = relay_secret_arg(c, 2);
  auto pin = relay_secret_arg(c, 3);
  auto run = connect_self_hosted_room_node_inner(relay_state(c), *c.args.get<std::string>(0),
                                                 *c.args.get<std::string>(1), std::move(key), std::move(pin));
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

asio::awaitable<Answer> upgrade_body(Call c, RelayEnv env) {
  auto pin = relay_secret_arg(c, 1);
  SilentUpgradeEnv upgrade = env->upgrade;
  if (!upgrade.race) upgrade.race = env->race;
  auto run = try_silent_upgrade_connection_inner(relay_state(c), *c.args.get<std::string>(0), std::move(pin),
                                                 relay_flag_arg(c, 2), relay_flag_arg(c, 3), std::move(upgrade));
  const auto view = co_await std::move(run);
  co_return view ? relay_json(*view) : Answer::null();
}

asio::awaitable<Answer> reset_body(Call c, RelayEnv env) {
  const auto evict = relay_text_arg(c, 0);
  std::optional<std::string_view> evict_view;
  if (evict) evict_view = *evict;
  const bool reset = reset_zivara_network_stack_inner(*relay_state(c), evict_view, relay_flag_arg(c, 1), env->reset);
  co_return Answer::json(reset ? "true" : "false");
}

asio::awaitable<Answer> set_private_cloud_body(Call c, RelayEnv env) {
  auto key = relay_secret_arg(c, 1);
  auto run = set_private_cloud_config_inner(relay_state(c), *c.args.get<std::string>(0), std::move(key), env->probe);
  const auto result = co_await std::move(run);
  co_return relay_result(result);
}

}  // namespace

bool install_relay_connect_commands(ipc::Dispatcher& dispatcher, RelayCommandsEnv env) {
  const RelayEnv shared = std::make_shared<const RelayCommandsEnv>(std::move(env));
  const auto with_env = [shared](asio::awaitable<Answer> (*body)(Call, RelayEnv)) {
    return ipc::AsyncBody([shared, body](Call c) { return body(std::move(c), shared); });
  };
  bool ok = dispatcher.set_body("reconnect_host_via_relay", ipc::AsyncBody(reconnect_body));
  ok = dispatcher.set_body("connect_cloud_relay_node", ipc::AsyncBody(cloud_relay_body)) && ok;
  ok = dispatcher.set_body("connect_self_hosted_room_node", ipc::AsyncBody(room_body)) && ok;
  ok = dispatcher.set_body("smart_connect_mesh_node", with_env(mesh_body)) && ok;
  ok = dispatcher.set_body("connect_private_cloud_peer_id", with_env(peer_code_body)) && ok;
  ok = dispatcher.set_body("try_silent_upgrade_connection", with_env(upgrade_body)) && ok;
  ok = dispatcher.set_body("reset_zivara_network_stack", with_env(reset_body)) && ok;
  ok = dispatcher.set_body("set_private_cloud_config", with_env(set_private_cloud_body)) && ok;
  ok = dispatcher.set_body("get_private_cloud_config", ipc::SyncBody([](Call& c) {
                             return relay_json(current_private_cloud_status(*relay_state(c)));
                           })) &&
       ok;
  ok = dispatcher.set_body("clear_private_cloud_config", ipc::SyncBody([](Call& c) {
                             return relay_json(clear_private_cloud_config(*relay_state(c)));
                           })) &&
       ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
