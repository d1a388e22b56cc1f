#pragma once
// The connect paths: open the WebSocket, run the key exchange and the
// hello/welcome exchange, and end with a live session, a stage that waits
// for the host's approval or a PIN, or a failure text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "proto/cloud/lease.hpp"
#include "proto/event/session_events.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/pending_auth.hpp"
#include "zivara/client/session.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/ws/client.hpp"

namespace wevi_zivara::client {

inline constexpr std::chrono::seconds kFirstReplyLimit{34};

namespace text {
inline constexpr std::string_view kInitTimedOut =
    "E2EE handshake timed out (plaintext WRP fallback is strictly forbidden)";
inline constexpr std::string_view kPeerClosedInit = "peer closed before E2EE handshake completed";
inline constexpr std::string_view kEofInit = "connection closed during E2EE handshake";
inline constexpr std::string_view kTextAfterInit = "rejected unencrypted text frame on E2EE relay session";
inline constexpr std::string_view kHostClosedHandshake = "connection closed by host during handshake";
inline constexpr std::string_view kEofHandshake = "connection closed during handshake";
inline constexpr std::string_view kHandshakeTimedOut = "WRP handshake timed out";
inline constexpr std::string_view kApprovalTimedOut = "manual_rejected: 等待被控端授权超时（30秒）";
inline constexpr std::string_view kNobodyToAsk = "pin_or_token_required: 请输入被控端安全码或连接密码";
inline constexpr std::string_view kTextWhilePending = "rejected unencrypted text frame on E2EE session";
inline constexpr std::string_view kClosedWhilePending = "远控连接在等待授权期间已关闭";
inline constexpr std::string_view kHostEndedPending = "被控端已关闭验证连接";
inline constexpr std::string_view kCancelled = "connection_cancelled: 已取消远控连接验证";
inline constexpr std::string_view kSubmittedAgain = "已提交新的验证请求";
}  // namespace text

struct ConnectArgs {
  std::string address;
  std::string client_name;
  std::string client_platform;
  std::optional<std::string> security_pin;  // wiped once its binding is made
  std::optional<std::string> account_token;
  std::optional<std::string> account_user_id;
  // The hello's "trust_this_device": the host enrols this controller only when asked
  // (and its person agrees); nobody asks unless the user chose to.
  bool trust_this_device = false;
  bool relay = false;
  std::uint8_t relay_kind = 0;
};

// What the caller knows of this connect besides its arguments.
struct ConnectContext {
  std::optional<std::string> attempt_id;        // blank or none: a fresh "att_" id
  std::optional<std::string> expected_host_id;  // the host this connect must reach
  std::optional<wevi_proto::cloud::DeviceMeshLease> lease;
  // The identity key the lease names (this device's host identity); a lease
  // is sent only with it, and then the hello is signed with it.
  std::optional<e2ee::HostIdentityKeypair> lease_identity;
  const rt::Clock* clock = &rt::system_clock();
  // The running session's limit on a write without progress (tests shorten it).
  std::chrono::steady_clock::duration write_no_progress = kWriteNoProgress;
  // See SessionStart::amend_welcome.
  AmendWelcome amend_welcome;
  ws::ClientEnv env = ws::ClientEnv::production();
};

// Gives a connect this device's account lease (the caller's active cloud
// lease) with the identity key it names, this device's host identity read
// from `data_dir`. A host admits a lease only from the key it names, so a
// lease whose identity cannot be read is not attached; nor is none.
void attach_account_lease(ConnectContext& ctx, std::optional<wevi_proto::cloud::DeviceMeshLease> lease,
                          const std::filesystem::path& data_dir);

using ClientResult = std::expected<std::shared_ptr<WrpZivaraClient>, std::string>;

class PendingWrpHandshake {
 public:
  PendingWrpHandshake(SessionStart s, std::string attempt, std::optional<std::string> expected,
                      wevi_proto::event::AuthPending p)
      : start(std::move(s)),
        attempt_id(std::move(attempt)),
        expected_host_id(std::move(expected)),
        pending(std::move(p)) {}
  SessionStart start;
  std::string attempt_id;
  std::optional<std::string> expected_host_id;
  wevi_proto::event::AuthPending pending;
  // What the hello asked of the host's trust; a held-back PIN asks the same.
  bool trust_this_device = false;
  // A PIN the caller held back until the host that asks for it was known:
  // sent at once as if the user had typed it, without notifying anyone; a
  // refusal of it ends the connect with the host's text. Wiped once sent.
  std::optional<std::string> preset_pin;

  // Waits for the host's answer, taking PINs and a cancel from the registry.
  asio::awaitable<ClientResult> await_welcome();
};

struct WrpProbeStage {
  std::variant<std::shared_ptr<WrpZivaraClient>, std::unique_ptr<PendingWrpHandshake>> v;
  asio::awaitable<ClientResult> finish();
};

asio::awaitable<std::expected<WrpProbeStage, std::string>> connect_probe_with_account(ConnectArgs args,
                                                                                      ConnectContext ctx);
asio::awaitable<std::expected<WrpProbeStage, std::string>> connect_probe_via_relay_with_account(ConnectArgs args,
                                                                                                ConnectContext ctx);
asio::awaitable<ClientResult> connect_with_account(ConnectArgs args, ConnectContext ctx);
asio::awaitable<ClientResult> connect_via_relay_with_account(ConnectArgs args, ConnectContext ctx);

// 4 s for loopback and private LAN addresses, 8 s otherwise, 15 s by relay.
std::chrono::seconds e2ee_init_timeout(std::string_view address, bool relay);
// 32 lower-case hex digits of a fresh random version-4 UUID.
std::string new_client_id();
// "att_" and the first 16 of those digits.
std::string new_attempt_id();
// The approval wait: max(min(timeout_secs, 300), 30) + 3 s.
std::chrono::seconds approval_deadline(std::uint16_t timeout_secs);

std::expected<void, std::string> verify_pinned_host_identity(const WrpZivaraClient& client, std::string_view expected);

}  // namespace wevi_zivara::client
