// Input from this controller to the host: which path each send takes and
// what it remembers of held keys, buttons and contacts.
#include <algorithm>

#include "zivara/client/client.hpp"
#include "zivara/client/udp_path.hpp"

namespace wevi_zivara::client {
namespace {

using wevi_proto::wire::WrpInputPacket;

constexpr std::uint16_t kFirstModifierUsage = 224;  // left Ctrl
constexpr std::uint16_t kLastModifierUsage = 231;   // right GUI
constexpr std::uint32_t kReleasedTouchSlots = 10;

bool is_modifier_usage(std::uint16_t usage) { return usage >= kFirstModifierUsage && usage <= kLastModifierUsage; }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The length of the next text packet's piece: at most 65,535 bytes, ending
// on a character boundary (a piece of only continuation bytes is cut as is).
std::size_t piece_length(std::string_view rest) {
  if (rest.size() <= wevi_proto::wire::kMaxTextCommitBytes) return rest.size();
  std::size_t n = wevi_proto::wire::kMaxTextCommitBytes;
  while (n > 0 && (static_cast<std::uint8_t>(rest[n]) & 0xC0) == 0x80) --n;
  return n == 0 ? wevi_proto::wire::kMaxTextCommitBytes : n;
}

}  // namespace

bool WrpZivaraClient::try_send_udp_ctrl_now(std::span<const std::uint8_t> bytes) {
  if (!udp_fast_active.load() || !udp_fast) return false;
  auto s = udp_fast->current();
  return s && udp_fast->seal_and_send(**s, udp_fast::kTypeControl, bytes);
}

bool WrpZivaraClient::udp_input_allowed() const {
  if (any_key_down_.load() || !udp_fast || !input_fence->settled()) return false;
  const std::int64_t last = udp_fast->last_valid_rx_ns.load();
  if (last == INT64_MIN) return false;
  const rt::MonoTime heard{rt::MonoTime::duration(last)};
  const auto now = clock_.now();
  return now >= heard && now - heard < kUdpInputFreshness;
}

void WrpZivaraClient::note_key(std::uint16_t usage, bool pressed) {
  (void)keys_down_.with([&](std::set<std::uint16_t>& down) {
    if (pressed)
      down.insert(usage);
    else
      down.erase(usage);
    any_key_down_.store(!down.empty());
  });
}

std::expected<void, std::string> WrpZivaraClient::send_input_now(const WrpInputPacket& packet, InputRoute route) {
  if (!connected_->load()) return fail(text::kPeerDisconnected);
  // Whatever this sends pressed counts as held, so that a release (pause,
  // View-Only, an abandoned agent call) lifts it again.
  if (const auto* p = packet.get<WrpInputPacket::Pointer>(); p && p->buttons != 0) pointer_held.store(true);
  if (const auto* m = packet.get<WrpInputPacket::Multitouch>();
      m && std::any_of(m->slots.begin(), m->slots.end(), [](const auto& t) { return t.active(); }))
    touch_held.store(true);
  const auto* key = packet.get<WrpInputPacket::HidKey>();
  if (key) {
    if ((key->pressed && is_modifier_usage(key->usage)) || key->modifiers != 0) modifiers_held.store(true);
    note_key(key->usage, key->pressed);
  }
  auto bytes = packet.encode();
  // Keys always go by the session, and input after them waits there until
  // the host has everything before it, so it never overtakes a key; the
  // rest takes UDP only while the path is known to work, and when asked to.
  if (!key && route == InputRoute::fastest && udp_input_allowed() && try_send_udp_ctrl_now(bytes)) return {};
  if (!queue_input_packet(std::move(bytes))) return fail(text::kSendChannelClosed);
  return {};
}

bool WrpZivaraClient::queue_input_packet(std::vector<std::uint8_t> packet) {
  input_fence->queued();
  return send_or_queue(OutboundItem::Binary{std::move(packet), true});
}

std::expected<void, std::string> WrpZivaraClient::send_multitouch(
    std::vector<wevi_proto::wire::TouchSlotCommand> contacts, bool normalized) {
  touch_held.store(std::any_of(contacts.begin(), contacts.end(), [](const auto& t) { return t.active(); }));
  return send_input_now(WrpInputPacket::Multitouch{std::move(contacts), normalized});
}

std::expected<void, std::string> WrpZivaraClient::send_nav_action(std::uint8_t action) {
  return send_input_now(WrpInputPacket::Nav{action});
}

std::expected<void, std::string> WrpZivaraClient::send_text_commit(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = piece_length(text);
    if (!queue_input_packet(WrpInputPacket(WrpInputPacket::TextCommit{std::string(text.substr(0, n))}).encode()))
      return fail(text::kConnectionClosed);
    text.remove_prefix(n);
  }
  return {};
}

std::expected<void, std::string> WrpZivaraClient::send_hid_key_with_locks(std::uint16_t usage, bool pressed,
                                                                          std::uint8_t modifiers,
                                                                          std::uint8_t lock_flags) {
  if ((pressed && is_modifier_usage(usage)) || modifiers != 0) modifiers_held.store(true);
  note_key(usage, pressed);
  if (!queue_input_packet(WrpInputPacket(WrpInputPacket::HidKey{usage, pressed, modifiers, lock_flags}).encode()))
    return fail(text::kConnectionClosed);
  return {};
}

void WrpZivaraClient::release_held_inputs_now() {
  if (pointer_held.exchange(false)) (void)send_input_now(WrpInputPacket::Pointer{true, 0, 0, 0});
  if (modifiers_held.exchange(false))
    for (std::uint16_t usage = kFirstModifierUsage; usage <= kLastModifierUsage; ++usage)
      (void)send_input_now(WrpInputPacket::HidKey{usage, false, 0, 0});
  // Other keys still down (each key-up takes its usage out of the set).
  const auto down =
      keys_down_.read([](const std::set<std::uint16_t>& d) { return d; }).value_or(std::set<std::uint16_t>{});
  for (const std::uint16_t usage : down)
    if (!is_modifier_usage(usage)) (void)send_input_now(WrpInputPacket::HidKey{usage, false, 0, 0});
  if (touch_held.exchange(false)) {
    std::vector<wevi_proto::wire::TouchSlotCommand> lifted;
    for (std::uint32_t slot = 0; slot < kReleasedTouchSlots; ++slot) lifted.push_back({slot, -1, 0, 0, 0});
    (void)send_input_now(WrpInputPacket::Multitouch{std::move(lifted), true});
  }
}

std::optional<InputAck> WrpZivaraClient::input_ack() const {
  return latest_input_ack.read([](const std::optional<InputAck>& a) { return a; }).value_or(std::nullopt);
}

}  // namespace wevi_zivara::client
