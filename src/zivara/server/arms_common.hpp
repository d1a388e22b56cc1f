#pragma once
// Helpers the request arms share: one-message outcomes and blocking jobs.
#include <expected>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

inline RpcOutcome one_reply(wevi_proto::WrpRpcMessage m) {
  RpcOutcome o;
  o.replies.push_back(std::move(m));
  return o;
}

inline RpcOutcome error_reply(std::string code, std::string message) {
  return one_reply(wevi_proto::event::Error{std::move(code), std::move(message)});
}

// Runs `f` as one job on the shared blocking pool (rt::run_blocking_job).
template <class F>
auto run_job(F f) {
  return rt::run_blocking_job(rt::default_blocking_pool(), std::move(f));
}

// Queues a later answer; dropped once the session has ended.
inline void send_deferred(const std::shared_ptr<RepliesQueue>& q, std::optional<std::uint64_t> req_id,
                          wevi_proto::WrpRpcMessage m) {
  if (!q) return;
  DeferredReply d{req_id, {}};
  d.messages.push_back(std::move(m));
  q->push(std::move(d));
}

}  // namespace wevi_zivara::server
