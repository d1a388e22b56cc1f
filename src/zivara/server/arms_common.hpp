#pragma once
// Helpers the request arms share: one-message outcomes and blocking jobs.
#include <exception>
#include <expected>
#include <string>
#include <type_traits>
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

// Runs `f` as one job on the blocking pool: its result, or the failure text
// of a job that threw or was cancelled. Make the call in a statement of its
// own and await its result after: g++ 12 moves the temporaries of a co_await
// expression into the coroutine frame bytewise, which leaves a lambda holding
// short strings pointing into freed storage.
template <class F>
auto run_job(F f) -> asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> {
  using R = std::invoke_result_t<F>;
  using Out = std::expected<R, std::string>;
  auto job = [f = std::move(f)]() mutable -> Out {
    try {
      return Out(f());
    } catch (const std::exception& e) {
      return std::unexpected(std::string("blocking job failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("blocking job failed"));
    }
  };
  auto waiting = rt::run_blocking(rt::default_blocking_pool(), std::move(job));
  auto r = co_await std::move(waiting);
  if (!r) co_return std::unexpected(std::string("blocking job cancelled"));
  co_return std::move(*r);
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
