#pragma once
// How the cloud calls read a reply (sources only: pulls in the record kit).
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/json/record.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/http.hpp"

namespace wevi_zivara::cloud {

// The body as text; a body that cannot be read counts as empty.
inline std::string body_or_empty(const HttpResponse& r) {
  auto t = r.text();
  return t ? std::string(*t) : std::string();
}

// The whole body read as T; `prefix` and the reader's text when it cannot be.
template <class T>
std::expected<T, std::string> decode_body(const HttpResponse& r, std::string_view prefix) {
  auto body = r.text();
  if (!body) return std::unexpected(std::string(prefix) + body.error());
  auto v = wevi_proto::json::read_text<T>(*body);
  if (!v) return std::unexpected(std::string(prefix) + v.error().to_string());
  return std::move(*v);
}

// Replies or the failure as `prefix` and the client's text: once on `client`,
// or through the resilient sender of `cloud`.
using ReplyOr = std::expected<HttpResponse, std::string>;
asio::awaitable<ReplyOr> send_once(const HttpClient& client, std::expected<HttpRequest, HttpError> request,
                                   std::string_view prefix);
asio::awaitable<ReplyOr> send_resilient_or(const CloudClient& cloud, RequestBuilder build, std::string_view prefix);

// A POST whose body carries a password, through the resilient sender as a single-delivery
// request, the body wiped once sent; a failure after the password may have reached the
// cloud ends with kPasswordNotResent. To a base that plain_http_sign_in_refusal refuses
// nothing is sent: the refusal is the error.
asio::awaitable<ReplyOr> post_password_resilient(const CloudClient& cloud, std::string path, std::string body,
                                                 std::string_view prefix);

// For a reply outside 2xx: the failed reply's text of extract_err_message.
inline std::string err_message(const HttpResponse& r) {
  return CloudClient::extract_err_message(r.status, body_or_empty(r));
}

}  // namespace wevi_zivara::cloud
