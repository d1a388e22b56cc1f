#pragma once
// The reply check every remote operation makes: the call's own failure
// unchanged, else the one accepted event, else `prefix` and the debug form
// of what came.
#include <expected>
#include <string>
#include <string_view>

#include "proto/event/message.hpp"

namespace wevi_zivara::client {

template <class E>
std::expected<const E*, std::string> accepted_reply(const std::expected<wevi_proto::WrpRpcMessage, std::string>& reply,
                                                    std::string_view prefix) {
  if (!reply) return std::unexpected(reply.error());
  if (const auto* e = reply->template get<E>()) return e;
  return std::unexpected(std::string(prefix) + reply->debug_text());
}

}  // namespace wevi_zivara::client
