#include "zivara/mcp_core/input_link.hpp"

#include "zivara/client/client.hpp"

namespace wevi_zivara::mcp_core {

std::uint64_t McpInputLink::ack_baseline() const {
  const auto a = newest_ack();
  return a ? a->seq : 0;
}

std::expected<void, std::string> ClientInputLink::send(const wevi_proto::wire::WrpInputPacket& packet) {
  return client_->send_input_now(packet, session_only_ ? client::InputRoute::session : client::InputRoute::fastest);
}
void ClientInputLink::release_held() { client_->release_held_inputs_now(); }
std::optional<McpInputAck> ClientInputLink::newest_ack() const {
  const auto a = client_->input_ack();
  if (!a) return std::nullopt;
  return McpInputAck{a->received, a->kind};
}
std::uint32_t ClientInputLink::rtt_ms() const { return client_->rtt_ms.load(); }

}  // namespace wevi_zivara::mcp_core
