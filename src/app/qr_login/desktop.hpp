// The desktop's QR sign-in: a start makes a new challenge (ending any
// earlier one), opens its LAN listener, registers it with the cloud when it
// can (4.5 s at most) and answers with the link to show; polls report the
// challenge and adopt a login once it is at hand, from the LAN listener or
// from the cloud (asked for 1.5 s at most, and only while no LAN login is
// held). A login is adopted once: the poll takes it out under the slot's
// lock and removes the challenge.
//
// A LAN confirm is believed only when its lease is signed by the trusted
// cloud authority for this device and host key; when no key is held, the
// start fetches it from the challenge's cloud within the same 4.5 s.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::string_view kQrLockPoisoned = "qr lock poisoned";
inline constexpr std::string_view kBindFailed = "unable to bind local QR auth listener: ";
inline constexpr std::chrono::milliseconds kCloudCreateLimit{4500};
inline constexpr std::chrono::milliseconds kCloudStatusLimit{1500};
inline constexpr std::size_t kMaxLinkAddrs = 3;

// What the QR commands use beyond the state; empty functions take the
// system's own (the host name, the LAN addresses, the process's trusted
// cloud authority key).
struct QrLoginEnv {
  commands::AccountEnv account;
  std::function<std::string()> device_name;
  std::function<std::vector<std::string>(std::uint16_t port)> lan_ips;
  std::function<std::optional<std::string>()> authority_key;
};

struct DesktopQrLoginChallengeView {
  std::string qr_id;
  std::string qr_uri;
  std::uint64_t expires_at_ms = 0;
  std::string status;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  std::string trust_mode = "trusted";
  std::uint32_t idle_timeout_mins = 30;
  std::optional<AccountSessionView> session;
  friend bool operator==(const DesktopQrLoginChallengeView&, const DesktopQrLoginChallengeView&) = default;
};
WEVI_JSON_RECORD(DesktopQrLoginChallengeView);

// The given base trimmed and without trailing "/"; the built-in cloud API
// base when none or blank.
std::string resolve_qr_cloud_base(const std::optional<std::string>& cloud_url);

using QrViewResult = std::expected<DesktopQrLoginChallengeView, std::string>;

asio::awaitable<QrViewResult> start_desktop_qr_challenge(std::shared_ptr<ZivaraAppState> state,
                                                         std::optional<std::string> cloud_url, QrLoginEnv env);
asio::awaitable<QrViewResult> poll_desktop_qr_challenge(std::shared_ptr<ZivaraAppState> state, std::string qr_id,
                                                        QrLoginEnv env);

}  // namespace wevi_zivara_app_lib::qr_login
