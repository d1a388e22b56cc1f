// Feedback: a submission (with the account's bearer token when there is one) and the status
// of earlier tickets.
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

using namespace wevi_proto::cloud;

asio::awaitable<std::expected<CloudFeedbackSubmitResponse, std::string>> CloudClient::submit_feedback(
    std::optional<std::string_view> access_token, const CloudFeedbackSubmitRequest& payload) const {
  std::optional<std::string_view> bearer;
  if (access_token) {
    const auto t = wevi_proto::unicode::trim_white_space(*access_token);
    if (!t.empty()) bearer = t;
  }
  auto reply = co_await send_once(
      shared_http_,
      cloud_request("POST", base_url_ + "/v1/feedback/submit", bearer, wevi_proto::json::write_text(payload)),
      "submit feedback failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<CloudFeedbackSubmitResponse>(*reply, "invalid feedback submit response: ");
}

asio::awaitable<std::expected<std::vector<CloudFeedbackStatusItem>, std::string>> CloudClient::lookup_feedback_tickets(
    const std::vector<CloudFeedbackLookupTicket>& tickets) const {
  const CloudFeedbackLookupRequest body{tickets};
  auto request =
      cloud_request("POST", base_url_ + "/v1/feedback/lookup", std::nullopt, wevi_proto::json::write_text(body));
  if (request) request->secret = true;  // the lookup tokens
  auto reply = co_await send_once(shared_http_, std::move(request), "lookup feedback failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  auto wrap = decode_body<CloudFeedbackLookupResponse>(*reply, "invalid feedback lookup json: ");
  if (!wrap) co_return std::unexpected(std::move(wrap.error()));
  co_return std::move(wrap->items);
}

}  // namespace wevi_zivara::cloud
