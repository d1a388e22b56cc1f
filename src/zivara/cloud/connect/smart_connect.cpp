#include "zivara/cloud/connect/smart_connect.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/connect/session_telemetry.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace wevi_zivara::cloud {

std::string smart_connect_identity_mismatch_text(std::string_view expected, std::string_view actual) {
  return fmt::format("HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 {}，实际 {}），已自动阻断可疑重定向连接",
                     expected, actual);
}

asio::awaitable<RaceResult> smart_connect_mesh_node_internal(SmartConnectInputs in) {
  auto& ctx = in.context;
  if (!ctx.attempt_id || wevi_proto::unicode::trim_white_space(*ctx.attempt_id).empty())
    ctx.attempt_id = client::new_attempt_id();
  const std::string expected{wevi_proto::unicode::trim_white_space(in.target.device_id)};
  if (!expected.empty())
    ctx.expected_host_id = expected;
  else
    ctx.expected_host_id.reset();
  const bool target_pinned_before = e2ee::get_global_pinned_host_key(in.target.device_id).has_value();
  const auto pinned_before = e2ee::global_pinned_host_ids();

  // The race and its stages share their event channels: they run on one strand,
  // whatever executor the caller runs on. Cancelling the caller cancels the race.
  auto ex = co_await asio::this_coro::executor;
  auto r =
      co_await asio::co_spawn(asio::make_strand(ex), smart_connect_mesh_node_internal_unboxed(in), asio::use_awaitable);
  if (!r) co_return r;
  auto& [client, kind] = *r;
  const std::string actual = client->identity.host_id;
  // Only a pin this race made for the reached host goes; one that existed before stays.
  auto drop_new_pin = [&] {
    if (!pinned_before.contains(std::string(wevi_proto::unicode::trim_white_space(actual))))
      e2ee::remove_global_pinned_host_key(actual);
  };
  if (!expected.empty() && expected != actual) {
    drop_new_pin();
    client->disconnect();
    co_return RaceResult(std::unexpect, smart_connect_identity_mismatch_text(expected, actual));
  }
  if (!target_pinned_before && in.target.public_key_hex) {
    const auto dir_key = wevi_proto::unicode::trim_white_space(*in.target.public_key_hex);
    if (dir_key.size() == 64) {
      auto ok =
          e2ee::verify_or_pin_global_host_key(actual, client->identity.host_identity_pubkey_hex.value_or(""), dir_key);
      if (!ok) {
        drop_new_pin();
        client->disconnect();
        co_return RaceResult(std::unexpect, ok.error());
      }
    }
  }
  co_return r;
}

asio::awaitable<RaceResult> smart_connect_mesh_node(SmartConnectInputs in) {
  in.silent = false;
  std::shared_ptr<const CloudClient> cloud;
  if (in.cloud) cloud = std::make_shared<const CloudClient>(in.cloud->clone());
  auto token = in.access_token;
  auto controller_id = in.controller_device_id, name = in.controller_device_name, os = in.controller_os;
  auto target = in.target.device_id;
  auto r = co_await smart_connect_mesh_node_internal(std::move(in));
  if (r)
    maybe_spawn_p2p_session_telemetry(std::move(cloud), std::move(token), std::move(controller_id), std::move(name),
                                      std::move(os), std::move(target), r->first, r->second);
  co_return r;
}

}  // namespace wevi_zivara::cloud
