// `SignalEnvelope`: one message of the signaling WebSocket ("/v1/signal"
// under the cloud base), sent as one text frame:
//   {"type":"<type name>","payload":{...}}
// The 17 types, in the order the unknown-type fault lists them, are the
// alternatives of `Payload` (their records in messages.hpp).
//
// Reading takes the object with its two keys in either order (unknown keys
// anywhere are skipped; a second "type" or "payload" fails, also after the
// payload was read), or the two-element array [type, payload]. A payload
// that comes before its type is read again once the type is known, with the
// same outcomes and fault texts as when the type comes first. The envelope
// itself is measured against "adjacently tagged enum SignalEnvelope".
// Receivers drop a frame that does not read and go on with the next.
//
// Pure: no state, safe on any number of threads.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "proto/json/error.hpp"
#include "proto/signal/messages.hpp"

namespace wevi_proto::cloud {

class SignalEnvelope {
 public:
  using AuthenticateSession = signal::AuthenticateSession;
  using RegisterDevice = signal::RegisterDevice;
  using Registered = signal::Registered;
  using Heartbeat = signal::Heartbeat;
  using HeartbeatAck = signal::HeartbeatAck;
  using DirectorySnapshot = signal::DirectorySnapshot;
  using RelayOpen = signal::RelayOpen;
  using EphemeralSelfHostedBridge = signal::EphemeralSelfHostedBridge;
  using PunchHoleRequest = signal::PunchHoleRequest;
  using PunchHoleOffer = signal::PunchHoleOffer;
  using PunchHoleReady = signal::PunchHoleReady;
  using ProfileUpdated = signal::ProfileUpdated;
  using NetworkProfileUpdated = signal::NetworkProfileUpdated;
  using CloudEndpointMigrated = signal::CloudEndpointMigrated;
  using ZivaraAccountSignOut = signal::ZivaraAccountSignOut;
  using RelayTrafficReceipt = signal::RelayTrafficReceipt;
  using Error = signal::Error;

  using Payload = std::variant<AuthenticateSession, RegisterDevice, Registered, Heartbeat, HeartbeatAck,
                               DirectorySnapshot, RelayOpen, EphemeralSelfHostedBridge, PunchHoleRequest,
                               PunchHoleOffer, PunchHoleReady, ProfileUpdated, NetworkProfileUpdated,
                               CloudEndpointMigrated, ZivaraAccountSignOut, RelayTrafficReceipt, Error>;
  static constexpr std::size_t kTypeCount = std::variant_size_v<Payload>;

  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  SignalEnvelope(P&& payload) : payload_(std::forward<P>(payload)) {}  // NOLINT: implicit by design

  // The wire name of this message's type ("punch_hole_ready").
  std::string_view type_name() const;
  const Payload& payload() const { return payload_; }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&payload_);
  }

  // Compact text: "type" before "payload", payload keys in member order.
  std::string serialize_json() const;

  // One envelope, or the fault with its position; nothing of a refused
  // text survives. Only blanks may surround the value.
  static std::expected<SignalEnvelope, json::JsonError> deserialize_json(std::string_view text);

  // Every type name, in type order.
  static std::span<const std::string_view> type_names();

  friend bool operator==(const SignalEnvelope&, const SignalEnvelope&) = default;

 private:
  Payload payload_;
};

}  // namespace wevi_proto::cloud
