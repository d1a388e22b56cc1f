#include "zivara/cloud/agent/signal_broker.hpp"

#include "proto/policy/net_profile.hpp"
#include "proto/signal/envelope.hpp"

namespace wevi_zivara::cloud {

namespace {

using Envelope = wevi_proto::cloud::SignalEnvelope;

}  // namespace

rt::SharedGuarded<SignalBrokerMap>& ACTIVE_SIGNAL_BROKERS() {
  static auto* registry = new rt::SharedGuarded<SignalBrokerMap>("signal broker registry lock");
  return *registry;
}

void publish_signal_broker(std::string_view base, const std::string& token,
                           const rt::QueueSender<SignalBrokerCmd>& tx) {
  auto key = std::pair{wevi_proto::policy::normalize_cloud_base_url(base), token};
  (void)ACTIVE_SIGNAL_BROKERS().with([&](SignalBrokerMap& m) { m.insert_or_assign(std::move(key), tx); });
}

std::optional<SignalBrokerSender> active_signal_broker(std::string_view base, std::string_view token) {
  const auto key = std::pair{wevi_proto::policy::normalize_cloud_base_url(base), std::string(token)};
  auto found = ACTIVE_SIGNAL_BROKERS().read([&](const SignalBrokerMap& m) -> std::optional<SignalBrokerSender> {
    auto it = m.find(key);
    if (it == m.end() || it->second.is_closed()) return std::nullopt;
    return SignalBrokerSender(it->second);
  });
  return found ? std::move(*found) : std::nullopt;
}

void clear_active_signal_brokers() {
  // The senders are dropped outside the lock.
  SignalBrokerMap gone;
  (void)ACTIVE_SIGNAL_BROKERS().with([&](SignalBrokerMap& m) { gone.swap(m); });
}

bool PendingPunchTable::insert(std::string session_id, rt::OneshotSender<PunchHoleReply> reply) {
  prune();
  if (entries_.size() >= kPendingPunchLimit && !entries_.contains(session_id)) return false;
  entries_.insert_or_assign(std::move(session_id), Entry{std::move(reply), clock_.now()});
  return true;
}

bool PendingPunchTable::answer(const std::string& session_id, PunchHoleReply reply) {
  prune();
  auto it = entries_.find(session_id);
  if (it == entries_.end()) return false;
  auto sender = std::move(it->second.reply);
  entries_.erase(it);
  sender.send(std::move(reply));
  return true;
}

void PendingPunchTable::prune() {
  const auto now = clock_.now();
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.since >= kPendingPunchLife; });
}

asio::awaitable<BrokerOutcome> execute_broker_cmd(SignalBrokerCmd cmd, PendingPunchTable& pending,
                                                  const SignalTextWriter& write) {
  if (auto* bridge = std::get_if<SignalBrokerCmd::EphemeralBridge>(&cmd.cmd)) {
    const Envelope msg(Envelope::EphemeralSelfHostedBridge{bridge->target_device_id, bridge->session_id,
                                                           bridge->relay_ws_url, bridge->host_token});
    auto written = co_await write(msg.serialize_json());
    if (written) {
      bridge->reply.send(BridgeReply{});
      co_return BrokerOutcome::go_on;
    }
    bridge->reply.send(std::unexpected(written.error().message));
    co_return BrokerOutcome::end_session;
  }
  auto& punch = std::get<SignalBrokerCmd::PunchHoleRequest>(cmd.cmd);
  const Envelope msg(Envelope::PunchHoleRequest{punch.target_device_id, punch.session_id, punch.controller_addrs});
  if (!pending.insert(punch.session_id, std::move(punch.reply))) co_return BrokerOutcome::go_on;
  auto written = co_await write(msg.serialize_json());
  if (written) co_return BrokerOutcome::go_on;
  pending.answer(punch.session_id, std::unexpected(std::string("signal write failed")));
  co_return BrokerOutcome::end_session;
}

}  // namespace wevi_zivara::cloud
