// An input link that records every packet given to it, a failed one too (it may still
// have reached the host), and fails the send at one chosen index; the sends after it
// work again. For the key chord checks of the tests and the fuzz target.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "zivara/mcp_core/input_link.hpp"

namespace wevi_test {

class RecordingInputLink final : public wevi_zivara::mcp_core::McpInputLink {
 public:
  using Packet = wevi_proto::wire::WrpInputPacket;
  // `fail_at` < 0: no send fails.
  explicit RecordingInputLink(int fail_at = -1) : fail_at_(fail_at) {}
  std::expected<void, std::string> send(const Packet& p) override {
    sent.push_back(p);
    if (static_cast<int>(sent.size()) - 1 == fail_at_)
      return std::unexpected(std::string("zivara send channel closed"));
    return {};
  }
  void release_held() override { ++releases; }
  std::optional<wevi_zivara::mcp_core::McpInputAck> newest_ack() const override { return std::nullopt; }
  std::uint32_t rtt_ms() const override { return 0; }

  // The key packets in order.
  std::vector<Packet::HidKey> keys() const {
    std::vector<Packet::HidKey> out;
    for (const auto& p : sent)
      if (const auto* k = p.get<Packet::HidKey>()) out.push_back(*k);
    return out;
  }
  // The usages pressed and not released by a later packet.
  std::set<std::uint16_t> keys_down() const {
    std::set<std::uint16_t> down;
    for (const auto& k : keys()) {
      if (k.pressed)
        down.insert(k.usage);
      else
        down.erase(k.usage);
    }
    return down;
  }

  std::vector<Packet> sent;
  int releases = 0;

 private:
  int fail_at_;
};

}  // namespace wevi_test
