#include "app/commands/cloud/feedback_commands.hpp"

#include "app/commands/connect/cloud_lease.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {

using namespace wevi_proto::cloud;

asio::awaitable<std::expected<CloudFeedbackSubmitResponse, std::string>> submit_app_feedback(
    const ZivaraAppState& state, CloudFeedbackSubmitRequest payload, const CloudCommandsEnv& env) {
  // One copy under the lock: the base and the token of the same account.
  const auto session = copy_account_cloud_session(state).value_or(AccountCloudSession{});
  const auto client = wevi_zivara::cloud::CloudClient::create(cloud_url_or(session.cloud_url, env.builtin_base));
  std::optional<std::string_view> token;
  if (session.access_token) token = *session.access_token;
  auto call = client.submit_feedback(token, payload);
  auto submitted = co_await std::move(call);
  co_return submitted;
}

asio::awaitable<std::expected<std::vector<CloudFeedbackStatusItem>, std::string>> lookup_app_feedback_tickets(
    const ZivaraAppState& state, std::vector<CloudFeedbackLookupTicket> tickets, const CloudCommandsEnv& env) {
  const auto client = wevi_zivara::cloud::CloudClient::create(active_cloud_base_url(state, env.builtin_base));
  auto call = client.lookup_feedback_tickets(tickets);
  auto statuses = co_await std::move(call);
  co_return statuses;
}

}  // namespace wevi_zivara_app_lib::commands
