// The signed-in mesh calls: the node listing, the peer code lookup, relay traffic receipts, the
// policy refresh and the enrolment token.
#include <nlohmann/json.hpp>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/cloud_urls.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::CloudDeviceEnrollCreateRequest;
using wevi_proto::cloud::CloudDeviceEnrollCreateResponse;
using wevi_proto::cloud::CloudPolicyRefreshResponse;
using wevi_proto::cloud::MeshNodeSummary;
using wevi_proto::cloud::RelayTrafficReceiptRequest;

// Success carries no value: any 2xx reply counts as accepted and its body is not read.
// `access_token` and `receipt` are only borrowed, and an asio awaitable does not start until it is
// awaited, so the caller must keep both alive until the call has finished.
asio::awaitable<std::expected<void, std::string>> CloudClient::report_relay_traffic_receipt(
    std::string_view access_token, const RelayTrafficReceiptRequest& receipt) const {
  const std::string url = base_url_ + "/v1/relay/client-receipt";
  // The builder captures by reference and makes a new request each time it is called, ignoring the
  // client it is handed. The references hold because this coroutine's frame outlives the awaited
  // send.
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) {
        return cloud_request("POST", url, access_token, wevi_proto::json::write_text(receipt));
      },
      "report relay traffic receipt failed: ");
  // Two failures are told apart: no reply at all, whose text already carries the prefix given
  // above and is passed on unchanged, and a reply outside 2xx, whose text is taken from its status
  // and body.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<CloudPolicyRefreshResponse, std::string>> CloudClient::refresh_policy(
    std::string_view access_token, std::string_view device_id) const {
  // The address is built before the send, so `device_id` is not needed again by the builder, while
  // `access_token` is read on each build.
  const std::string url = urls::policy(base_url_, device_id);
  auto reply = co_await send_resilient_or(
      *this, [&](const HttpClient&) { return cloud_request("GET", url, access_token); },
      "cloud policy refresh failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Unlike the calls that use err_message, this one puts the status and the raw body in the error.
  // An unreadable body counts as empty, so the text then ends after the colon.
  if (!reply->success())
    co_return std::unexpected("cloud policy refresh rejected (" + describe_status(reply->status) +
                              "): " + body_or_empty(*reply));
  co_return decode_body<CloudPolicyRefreshResponse>(*reply, "invalid cloud policy JSON: ");
}

asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> CloudClient::list_nodes(
    std::string_view access_token) const {
  const std::string url = base_url_ + "/v1/mesh/nodes";
  auto reply = co_await send_resilient_or(
      *this, [&](const HttpClient&) { return cloud_request("GET", url, access_token); }, "list mesh nodes failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("list mesh nodes rejected (" + describe_status(reply->status) +
                              "): " + body_or_empty(*reply));
  // The array is decoded as one value: the caller gets the complete list or a single error, never
  // part of a list.
  co_return decode_body<std::vector<MeshNodeSummary>>(*reply, "invalid mesh node list: ");
}

asio::awaitable<std::expected<MeshNodeSummary, std::string>> CloudClient::resolve_mesh_peer(
    std::string_view access_token, std::string_view peer_code) const {
  const std::string url = base_url_ + "/v1/mesh/peers/resolve";
  // dump throws by default on text that is not valid UTF-8; the `replace` handler writes U+FFFD
  // for the bad bytes instead, so a mistyped code cannot throw out of the coroutine. The -1 asks
  // for compact output: the code AB12 gives {"peer_code":"AB12"}. The body is made once, outside
  // the builder, so every build sends the same text.
  const std::string body =
      nlohmann::json{{"peer_code", peer_code}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto reply = co_await send_resilient_or(
      *this, [&](const HttpClient&) { return cloud_request("POST", url, access_token, body); },
      "resolve peer failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  co_return decode_body<MeshNodeSummary>(*reply, "invalid peer summary JSON: ");
}

asio::awaitable<std::expected<CloudDeviceEnrollCreateResponse, std::string>> CloudClient::create_device_enroll_token(
    std::string_view access_token, const CloudDeviceEnrollCreateRequest& request) const {
  const std::string url = base_url_ + "/v1/mesh/devices/enroll-token";
  // `request` is turned into JSON inside the builder, so it must stay alive and unchanged until
  // the send has ended.
  auto reply = co_await send_resilient_or(
      *this,
      [&](const HttpClient&) {
        return cloud_request("POST", url, access_token, wevi_proto::json::write_text(request));
      },
      "create enroll token failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected(err_message(*reply));
  // A 2xx reply that does not decode is still an error, so the caller never receives a half-filled
  // token record.
  co_return decode_body<CloudDeviceEnrollCreateResponse>(*reply, "invalid enroll token JSON: ");
}

}  // namespace wevi_zivara::cloud
