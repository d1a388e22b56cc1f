// The desktop's one QR login challenge, held in the application state's slot
// `desktop_qr_challenge` and shared with the challenge's LAN listener. The
// listener records a scan and a confirmed login in it; the poll adopts the
// login and removes the challenge.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/account_login/login.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::uint64_t kQrChallengeLifetimeMs = 180'000;
inline constexpr std::uint32_t kDefaultIdleMinutes = 30;

// A login handed over by a LAN confirm, with the cloud base it belongs to.
struct ConfirmedQrLogin {
  wevi_proto::cloud::CloudLoginResponse login;
  std::optional<std::string> cloud_url;
};

struct ActiveDesktopQrChallenge {
  explicit ActiveDesktopQrChallenge(wevi_zivara::rt::WatchSender<bool> stop) : stop_signal(std::move(stop)) {}
  // Stops the listener and wipes the cloud secret.
  ~ActiveDesktopQrChallenge();
  ActiveDesktopQrChallenge(const ActiveDesktopQrChallenge&) = delete;
  ActiveDesktopQrChallenge& operator=(const ActiveDesktopQrChallenge&) = delete;

  std::string qr_id;
  std::string nonce;
  std::string qr_uri;
  std::string cloud_url;
  std::string status = "pending";  // "pending", "scanned", "confirmed"
  std::optional<std::string> cloud_qr_id;
  std::optional<std::string> cloud_secret;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  std::optional<ConfirmedQrLogin> confirmed_login;
  wevi_zivara::rt::WatchSender<bool> stop_signal;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t idle_timeout_mins = kDefaultIdleMinutes;
  wevi_proto::cloud::DeviceTrustMode trust_mode = wevi_proto::cloud::DeviceTrustMode::Trusted;
};

using ChallengePtr = std::shared_ptr<ActiveDesktopQrChallenge>;
using QrChallengeSlot = wevi_zivara::rt::Guarded<ChallengePtr>;

// Takes out what the slot holds, its listener told to stop; a poisoned slot
// keeps what it holds (none is returned). The caller drops the challenge
// after the lock.
ChallengePtr take_challenge(QrChallengeSlot& slot);

}  // namespace wevi_zivara_app_lib::qr_login
