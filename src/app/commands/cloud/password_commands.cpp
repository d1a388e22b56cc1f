#include "app/commands/cloud/password_commands.hpp"

#include "app/commands/account/sign_out.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "proto/diag/text.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::unicode::trim_white_space;

bool too_short(std::string_view password) { return wevi_proto::diag::count_scalars(password) < kMinPasswordChars; }

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// A moved short text leaves its bytes in the source's own buffer: both are wiped.
HeldSecret::HeldSecret(std::string& source) : value_(source) { wipe_pin(source); }
HeldSecret::HeldSecret(HeldSecret&& other) noexcept : value_(std::move(other.value_)) { wipe_pin(other.value_); }
HeldSecret::~HeldSecret() { wipe_pin(value_); }

asio::awaitable<std::expected<void, std::string>> change_cloud_password(const ZivaraAppState& state,
                                                                        HeldSecret current_password,
                                                                        HeldSecret new_password) {
  if (too_short(new_password.value())) co_return refused(cloud_text::kPasswordTooShort);
  const auto session = copy_account_cloud_session(state);
  if (!session || !session->complete()) co_return refused(cloud_text::kNotSignedIn);
  const auto client = wevi_zivara::cloud::CloudClient::create(*session->cloud_url);
  auto call = client.change_password(*session->access_token, current_password.value(), new_password.value());
  auto changed = co_await std::move(call);
  co_return changed;
}

asio::awaitable<std::expected<AccountSessionView, std::string>> delete_cloud_account(ZivaraAppState& state,
                                                                                     HeldSecret password) {
  const auto session = copy_account_cloud_session(state);
  if (!session || !session->complete()) co_return refused(cloud_text::kNotSignedIn);
  const auto client = wevi_zivara::cloud::CloudClient::create(*session->cloud_url);
  auto call = client.delete_account(*session->access_token, password.value());
  auto deleted = co_await std::move(call);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return force_sign_out_state(state, kAccountDeletedReason);
}

asio::awaitable<std::expected<std::uint32_t, std::string>> request_cloud_password_reset(
    const ZivaraAppState& state, std::string email, std::optional<std::string> locale,
    std::optional<std::string> cloud_url, const CloudCommandsEnv& env) {
  const auto client =
      wevi_zivara::cloud::CloudClient::create(reset_flow_cloud_base(state, cloud_url, env.builtin_base));
  const std::string_view language = locale ? std::string_view(*locale) : kDefaultResetLocale;
  auto call = client.request_password_reset(trim_white_space(email), trim_white_space(language));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->cooldown_secs;
}

asio::awaitable<std::expected<void, std::string>> confirm_cloud_password_reset(const ZivaraAppState& state,
                                                                               std::string email, HeldSecret code,
                                                                               HeldSecret new_password,
                                                                               std::optional<std::string> cloud_url,
                                                                               const CloudCommandsEnv& env) {
  if (too_short(trim_white_space(new_password.value()))) co_return refused(cloud_text::kPasswordTooShort);
  const auto client =
      wevi_zivara::cloud::CloudClient::create(reset_flow_cloud_base(state, cloud_url, env.builtin_base));
  auto call =
      client.confirm_password_reset(trim_white_space(email), trim_white_space(code.value()), new_password.value());
  auto confirmed = co_await std::move(call);
  co_return confirmed;
}

}  // namespace wevi_zivara_app_lib::commands
