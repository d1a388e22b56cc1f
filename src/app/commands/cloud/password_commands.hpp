// The account's password: changed while signed in (`change_cloud_password`),
// or reset with a code the cloud mails (`request_cloud_password_reset`, then
// `confirm_cloud_password_reset`, signed in or not); and the account deleted
// with its password (`delete_cloud_account`). Each makes exactly one call,
// once on the proxy-aware client (no second attempt), bounded by the cloud
// client's limits. Only a deletion the cloud accepted changes this device:
// it is signed out locally.
//
// The passwords and the reset code travel as `HeldSecret`s, wiped with
// `secure_zero` however the call ends; none of them, nor the access token,
// reaches a log or an error text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/cloud/cloud_account.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cloud_text {
inline constexpr std::string_view kPasswordTooShort = "new password must be at least 6 characters";
inline constexpr std::string_view kNotSignedIn = "not signed in to Wevi Cloud";
}  // namespace cloud_text

// A password or reset code for one call: taken from its source, which is
// wiped at once, moved without leaving a copy behind, wiped when it goes.
class HeldSecret {
 public:
  explicit HeldSecret(std::string& source);
  HeldSecret(HeldSecret&& other) noexcept;
  HeldSecret(const HeldSecret&) = delete;
  HeldSecret& operator=(const HeldSecret&) = delete;
  HeldSecret& operator=(HeldSecret&&) = delete;
  ~HeldSecret();
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// Fewest Unicode scalar values of a new password.
inline constexpr std::size_t kMinPasswordChars = 6;
// The local sign-out's reason after a deletion.
inline constexpr std::string_view kAccountDeletedReason = "account_deleted";
// The language of the reset mail when the call names none.
inline constexpr std::string_view kDefaultResetLocale = "zh-CN";

// Checks, in this order: the new password's length as given (blanks count),
// then the account's base and token (absent, or a poisoned account lock:
// kNotSignedIn). Both passwords are sent as given.
asio::awaitable<std::expected<void, std::string>> change_cloud_password(const ZivaraAppState& state,
                                                                        HeldSecret current_password,
                                                                        HeldSecret new_password);

// The account's base and token (absent, or a poisoned account lock:
// kNotSignedIn), the password sent as given (an empty one too). Once the
// cloud answered 2xx: the local sign-out ("account_deleted") and its
// signed-out view; any failure changes nothing.
asio::awaitable<std::expected<AccountSessionView, std::string>> delete_cloud_account(ZivaraAppState& state,
                                                                                     HeldSecret password);

// The reset flow's base (reset_flow_cloud_base); the e-mail and the locale
// ("zh-CN" when absent) sent trimmed, nothing checked. The cool-down in
// seconds that the cloud reports (its "ok" is not consulted).
asio::awaitable<std::expected<std::uint32_t, std::string>> request_cloud_password_reset(
    const ZivaraAppState& state, std::string email, std::optional<std::string> locale,
    std::optional<std::string> cloud_url, const CloudCommandsEnv& env);

// The new password's length is checked trimmed, first; it is sent as given,
// the e-mail and the code trimmed.
asio::awaitable<std::expected<void, std::string>> confirm_cloud_password_reset(const ZivaraAppState& state,
                                                                               std::string email, HeldSecret code,
                                                                               HeldSecret new_password,
                                                                               std::optional<std::string> cloud_url,
                                                                               const CloudCommandsEnv& env);

}  // namespace wevi_zivara_app_lib::commands
