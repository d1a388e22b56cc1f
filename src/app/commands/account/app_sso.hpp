// Single sign-on through the user's browser. A start asks the cloud's control
// centre for a ticket (carrying only the SHA-256 of a fresh random verifier),
// opens the ticket's page in the browser and keeps the flow in the one
// process-wide slot; polls send the verifier until the cloud reports the
// end, and an approval with a login is activated like a password sign-in.
// A loopback wake-up listener lets the page bring the window back.
//
// At most one flow exists; a new start, a cancel, an ending poll or a poll
// that finds the flow expired takes it out. Taking it out signals its
// listener and wipes its verifier (the whole buffer) before the memory goes.
// The slot's lock is held only for short sections, never across a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/account_signin/sso.hpp"
#include "proto/json/decl.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kSsoProduct = "wevi-remote";
inline constexpr std::string_view kSsoLockPoisoned = "sso lock poisoned";
inline constexpr std::uint64_t kWakeupListenerLifetimeMs = 300'000;
inline constexpr std::uint64_t kWakeupListenerMinRunMs = 5'000;

// What the start and poll answer the UI.
struct AppSsoChallengeView {
  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;
  std::string control_origin;
  std::uint64_t expires_at_ms = 0;
  std::string status;
  std::optional<std::string> approved_email;  // null when none
  std::optional<std::string> approved_name;   // null when none
  std::string trust_mode = "trusted";
  std::uint32_t idle_timeout_mins = 30;
  std::optional<AccountSessionView> session;  // null unless this poll signed in
  std::vector<wevi_proto::cloud::PublicOAuthProviderBrief> oauth_providers;
  friend bool operator==(const AppSsoChallengeView&, const AppSsoChallengeView&) = default;
};
WEVI_JSON_RECORD(AppSsoChallengeView);

class ActiveAppSsoFlow {
 public:
  ActiveAppSsoFlow(wevi_proto::cloud::CloudAppSsoStartResponse started, std::string mesh_url, std::string verifier,
                   wevi_zivara::rt::WatchSender<bool> cancel);
  ~ActiveAppSsoFlow();
  ActiveAppSsoFlow(const ActiveAppSsoFlow&) = delete;
  ActiveAppSsoFlow& operator=(const ActiveAppSsoFlow&) = delete;

  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;
  std::string control_origin;
  std::string mesh_url;
  std::string code_verifier;
  std::vector<wevi_proto::cloud::PublicOAuthProviderBrief> oauth_providers;
  wevi_zivara::rt::WatchSender<bool> cancel;
  std::uint64_t expires_at_ms = 0;
};

namespace sso_slot {
using Slot = wevi_zivara::rt::Guarded<std::unique_ptr<ActiveAppSsoFlow>>;
Slot& slot();
}  // namespace sso_slot

// (cloud base, control-centre origin): the given address, else the
// account's, each trimmed and without trailing "/"; else the official cloud
// API base. The origin is the private cloud itself, or the built-in control
// centre for the official one.
std::pair<std::string, std::string> resolve_mesh_and_control_urls(const ZivaraAppState& state,
                                                                  std::optional<std::string_view> cloud_url);

using SsoResult = std::expected<AppSsoChallengeView, std::string>;

asio::awaitable<SsoResult> start_app_sso_flow(std::shared_ptr<ZivaraAppState> state,
                                              std::optional<std::string> provider_hint,
                                              std::optional<std::string> cloud_url, AccountEnv env);
asio::awaitable<SsoResult> poll_app_sso_flow(std::shared_ptr<ZivaraAppState> state, std::string ticket_id,
                                             AccountEnv env);
// Takes out the flow; nothing is sent to the cloud.
void cancel_app_sso_flow();

// The sign-in providers the cloud's control centre offers, unchanged.
asio::awaitable<std::expected<std::vector<wevi_proto::cloud::PublicOAuthProviderBrief>, std::string>>
list_oauth_providers(std::shared_ptr<ZivaraAppState> state, std::optional<std::string> cloud_url);

}  // namespace wevi_zivara_app_lib::commands
