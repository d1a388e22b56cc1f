#pragma once
// The record of one host session as the request dispatcher sees it, and the
// pending login that waits for the host user's approval or a PIN.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include "proto/event/message.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/arms_state.hpp"
#include "zivara/server/backend.hpp"
#include "zivara/server/guard.hpp"
#include "zivara/server/limits.hpp"
#include "zivara/server/video_state.hpp"
#include "zivara/server/welcome.hpp"

namespace wevi_zivara::server {

inline constexpr std::chrono::seconds kApprovalTimeout{30};

// At most one per session. Dropping it while not `done` withdraws its
// approval request at the backend, so a prompt is withdrawn at most once.
struct PendingHandshakeAuth {
  PendingHandshakeAuth() = default;
  PendingHandshakeAuth(const PendingHandshakeAuth&) = delete;
  PendingHandshakeAuth& operator=(const PendingHandshakeAuth&) = delete;
  ~PendingHandshakeAuth();

  // Present only when the backend accepted an approval request; the session
  // loop takes it out to wait on it.
  std::optional<ApprovalDecisionReceiver> decision;
  bool has_approval = false;
  std::string request_id;
  std::string client_id;
  std::string client_name;
  std::string client_platform;
  std::optional<std::string> lease_account;
  std::optional<std::string> controller_key_hex;
  rt::MonoTime deadline{};
  HostBackendHandle backend;
  bool trust_this_device = true;
  bool done = false;
  LimitSlot prompt_slot;  // the approval prompt's place in the host's caps
};

struct HostSession {
  std::string session_id;
  HostBackendHandle backend;
  std::shared_ptr<AuthBruteForceGuard> guard;
  std::shared_ptr<PreAuthLimits> limits;
  const rt::Clock* clock = &rt::system_clock();

  std::optional<asio::ip::address> peer_ip;
  bool link_lan = false;
  bool link_relayed = false;
  bool self_hosted_relay = false;
  // The controller's UDP address was known before its first datagram (a
  // session over a reliable UDP stream): the fast path is preconfirmed.
  bool udp_peer_preconfirmed = false;

  // Set once the key exchange is done.
  std::optional<e2ee::Transcript> transcript;
  // The host's signature of the transcript, made once the accept frame is
  // out (while the controller makes its hello); the welcome carries it.
  std::optional<HostTranscriptSignature> host_signature;
  bool authenticated = false;
  std::optional<std::string> controller_pubkey_hex;
  // The backend's count of revoked controllers when the last hello came: a revocation after
  // it that names this session's key ends the session.
  std::uint64_t revocations_at_hello = 0;
  std::string client_name;
  std::string client_platform;
  std::uint8_t pin_failures = 0;
  std::unique_ptr<PendingHandshakeAuth> pending_auth;
  std::optional<wevi_proto::WrpRpcMessage> pending_welcome;

  // Request arms, packet router and video pump.
  ArmsState arms;
  VideoState video{false, rt::MonoTime{}};

  bool e2ee_ready() const { return transcript.has_value(); }
  // Takes the pending login out and drops it (withdrawing its prompt).
  void release_pending_auth() { pending_auth.reset(); }
};

struct RpcOutcome {
  std::vector<wevi_proto::WrpRpcMessage> replies;
  bool close_after = false;
  // The request (re)started the stream subscription: the pump starts over
  // with a fresh hub subscriber.
  bool resubscribed = false;
};

}  // namespace wevi_zivara::server
