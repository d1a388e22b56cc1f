#include "zivara/server/terminal_events.hpp"

#include "proto/event/message.hpp"
#include "proto/wire/term_packet.hpp"

namespace wevi_zivara::server {

namespace {

namespace ev = wevi_proto::event;

CtrlJson event_json(wevi_proto::WrpRpcMessage m) { return CtrlJson{wevi_proto::serialize_rpc_reply(m, std::nullopt)}; }

}  // namespace

void TerminalEventQueue::wake() {
  std::size_t bytes = 0;
  const auto small_output = [&](const pty::PtyOutboundEvent& e) {
    const auto* o = std::get_if<pty::PtyOutput>(&e);
    return o && bytes + o->data.size() <= kDirectOutputBytes;
  };
  const bool written = link_->write_packets_now([&]() -> std::optional<std::vector<std::uint8_t>> {
    auto e = q_.try_pop_if(small_output);
    if (!e) return std::nullopt;
    bytes += std::get<pty::PtyOutput>(*e).data.size();
    return std::get<CtrlPacket>(terminal_event_item(std::move(*e))).bytes;
  });
  // Whatever is left (other events, more output) is the loop's.
  if (!written || q_.size() > 0) loop_->notify();
}

ServerCtrlOutbound terminal_event_item(pty::PtyOutboundEvent event) {
  if (auto* o = std::get_if<pty::PtyOutput>(&event)) {
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(o->data.data()), o->data.size());
    return CtrlPacket{wevi_proto::wire::encode_term_data(o->term_num, o->offset, bytes)};
  }
  if (auto* c = std::get_if<pty::PtyClipboard>(&event))
    return event_json(ev::ClipboardData{std::move(c->term_id), std::move(c->text)});
  if (auto* m = std::get_if<pty::PtyMetadata>(&event))
    return event_json(ev::TerminalsSnapshot{"host", std::move(m->summaries)});
  auto& x = std::get<pty::PtyExited>(event);
  return event_json(ev::TerminalExited{"host", std::move(x.term_id), x.term_num, x.exit_code, std::move(x.reason)});
}

}  // namespace wevi_zivara::server
