#pragma once
// Where the GUI input primitives send: pointer, touch and key packets alike. The
// controller client in the engine (`ClientInputLink`), a recorder in tests and the fuzz
// target.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "proto/wire/input_packet.hpp"

namespace wevi_zivara::client {
class WrpZivaraClient;
}

namespace wevi_zivara::mcp_core {

// The newest input acknowledgement: a growing sequence and the host's status (1 applied,
// 2 paused on the host, 3 blocked by its system, 4 not delivered).
struct McpInputAck {
  std::uint64_t seq = 0;
  std::uint8_t status = 0;
};

class McpInputLink {
 public:
  virtual ~McpInputLink() = default;
  // Errors: the client's send texts. A press counts as held in the client.
  virtual std::expected<void, std::string> send(const wevi_proto::wire::WrpInputPacket& packet) = 0;
  // Lifts whatever the client counts as held.
  virtual void release_held() = 0;
  // None when no acknowledgement was received (or its lock is poisoned).
  virtual std::optional<McpInputAck> newest_ack() const = 0;
  virtual std::uint32_t rtt_ms() const = 0;

  // The sequence of the newest acknowledgement, 0 when none.
  std::uint64_t ack_baseline() const;
};

// The controller client as a link; `session_only` sends every packet by the session
// (client::InputRoute::session).
class ClientInputLink final : public McpInputLink {
 public:
  explicit ClientInputLink(std::shared_ptr<client::WrpZivaraClient> client, bool session_only = false)
      : client_(std::move(client)), session_only_(session_only) {}
  std::expected<void, std::string> send(const wevi_proto::wire::WrpInputPacket& packet) override;
  void release_held() override;
  std::optional<McpInputAck> newest_ack() const override;
  std::uint32_t rtt_ms() const override;

 private:
  std::shared_ptr<client::WrpZivaraClient> client_;
  bool session_only_;
};

}  // namespace wevi_zivara::mcp_core
