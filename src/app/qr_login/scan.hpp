// The scanning side of the QR sign-in: a signed-in instance reads a link
// another desktop shows and tells that desktop it was scanned, and by whom:
// through the account's own cloud (1.5 s at most) and over the LAN (900 ms per
// address, the first three IP-literal entries, stopping at the first that
// accepts). The notices are best effort: the reply is the link's details
// whatever they met. Authorising the desktop is left to the phone app.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/qr_login/link.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::string_view kScanNeedsSignIn = "请先在手机端登录 Wevi 账号后再扫码授权电脑登录";
inline constexpr std::string_view kConfirmPhoneOnly = "仅允许使用手机端扫码授权电脑登录";
inline constexpr std::chrono::milliseconds kCloudScanLimit{1500};
inline constexpr std::chrono::milliseconds kLanScanLimit{900};
inline constexpr std::size_t kMaxLanNotices = 3;
// The idle time-out of a temporary sign-in when the confirmation names none.
inline constexpr std::uint32_t kDefaultQrIdleTimeoutMins = 30;

// One HTTP exchange with a desktop's listener at `address` ("a.b.c.d:port"
// or "[v6]:port", IP literals only: no name is looked up): true when the
// first line of its reply holds " 200 " or " 204 ". Never fails otherwise.
asio::awaitable<bool> post_lan_json(std::string address, std::string path, std::string body_json,
                                    std::chrono::milliseconds limit);

asio::awaitable<std::expected<ScannedQrLoginInfo, std::string>> scan_qr_login_from_mobile(
    std::shared_ptr<ZivaraAppState> state, std::string qr_text);

// Always the phone-only refusal; looks at nothing and sends nothing.
asio::awaitable<std::expected<void, std::string>> confirm_qr_login_from_mobile(std::shared_ptr<ZivaraAppState> state,
                                                                               std::string qr_text,
                                                                               std::string trust_mode,
                                                                               std::uint32_t idle_timeout_mins);

}  // namespace wevi_zivara_app_lib::qr_login
