#pragma once
// How the cloud calls read a reply (sources only: pulls in the record kit).
#include <expected>
#include <string>
#include <string_view>

#include "proto/json/record.hpp"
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

}  // namespace wevi_zivara::cloud
