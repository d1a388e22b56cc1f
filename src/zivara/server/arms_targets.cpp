// Target and application requests; package installation itself runs in the
// upload commit (arms_files.cpp).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
namespace ev = wevi_proto::event;

// start, stop, clone: the job, then a fresh target list.
template <class F>
asio::awaitable<RpcOutcome> change_target(HostSession& s, std::string_view code, F call) {
  // The job owns copies of the backend handle and the call, so it does not depend on the session
  // object while it runs.
  auto res_job = run_job([backend = s.backend, call = std::move(call)] { return call(*backend); });
  auto res = co_await std::move(res_job);
  // The result has two layers: the outer error means the job itself failed, the inner one that the
  // backend refused. Only the inner one carries the caller's code, such as "start_failed".
  if (!res) co_return error_reply("internal", res.error());
  if (!*res) co_return error_reply(std::string(code), res->error());
  co_return one_reply(ev::TargetsSnapshot{s.backend->list_targets()});
}

// Runs detached and may outlive the request and the session, so every parameter is taken by value
// and the answer goes through the replies queue under the original request number.
asio::awaitable<void> readiness_worker(std::optional<std::uint64_t> req_id, EnsureAppReady r, HostBackendHandle backend,
                                       std::shared_ptr<RepliesQueue> replies, std::shared_ptr<WorkerSlots> slots) {
  // The third argument is the one LaunchApp fills from auto_start; here it is fixed to true.
  auto res_job =
      run_job([backend, r] { return backend->launch_app(r.target_id, r.package_name, true, r.orientation); });
  auto res = co_await std::move(res_job);
  // Drops this coroutine's hold on the backend before answering, rather than at its end.
  backend.reset();
  if (!res) {
    send_deferred(replies, req_id, ev::Error{"internal", res.error()});
  } else if (!*res) {
    send_deferred(replies, req_id, ev::Error{"ensure_app_failed", res->error()});
  } else {
    send_deferred(replies, req_id, ev::AppLaunchProgress{r.target_id, r.package_name, "ready", 100});
  }
  // Gives back the slot that ensure_app_ready took. Each path above must reach this line, or the
  // pool loses a slot for good.
  if (slots) slots->release();
}

// Answers in two parts: the immediate reply reports 35 percent, and readiness_worker later sends
// either "ready" at 100 or an error.
asio::awaitable<RpcOutcome> ensure_app_ready(std::optional<std::uint64_t> req_id, const EnsureAppReady& r,
                                             HostSession& s) {
  // The stream moves to the target before the launch has succeeded, and a failed launch does not
  // move it back.
  s.video.stream_target_id = r.target_id;
  s.video.last_sent_frame_seq = 0;
  // The slot is taken before the worker is spawned, so a full pool delays this request's first
  // reply instead of piling up workers.
  if (s.arms.readiness_slots) co_await s.arms.readiness_slots->acquire();
  asio::co_spawn(co_await asio::this_coro::executor,
                 readiness_worker(req_id, r, s.backend, s.arms.replies, s.arms.readiness_slots), asio::detached);
  co_return one_reply(ev::AppLaunchProgress{"", "", "booting_vm", 35});
}

}  // namespace

// Runs the backend's work through run_job and awaits it here, except for EnsureAppReady, whose
// launch goes on after the reply. A request of another kind yields none.
ArmResult handle_target_rpc(std::optional<std::uint64_t> req_id, const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  // Each call is made before it is awaited (see run_job).
  if (auto* r = req.get<StartTarget>()) {
    // The lambda copies the target id, since it is called inside the job and not here.
    auto change =
        change_target(s, "start_failed", [t = r->target_id](ZivaraHostBackend& b) { return b.start_target(t); });
    co_return co_await std::move(change);
  }
  if (auto* r = req.get<StopTarget>()) {
    auto change =
        change_target(s, "stop_failed", [t = r->target_id](ZivaraHostBackend& b) { return b.stop_target(t); });
    co_return co_await std::move(change);
  }
  if (auto* r = req.get<CloneTarget>()) {
    auto change = change_target(
        s, "clone_failed", [t = r->target_id, n = r->new_name](ZivaraHostBackend& b) { return b.clone_target(t, n); });
    co_return co_await std::move(change);
  }
  if (auto* r = req.get<ListApps>()) {
    auto res_job = run_job([backend = s.backend, t = r->target_id] { return backend->list_apps(t); });
    auto res = co_await std::move(res_job);
    if (!res) co_return error_reply("internal", res.error());
    if (!*res) co_return error_reply("list_apps_failed", res->error());
    co_return one_reply(ev::AppsList{r->target_id, std::move(**res)});
  }
  if (auto* r = req.get<LaunchApp>()) {
    // Reported before the launch is tried, so a failed launch is noted as activity too.
    s.backend->on_controller_activity(s.session_id, "launch_app", r->package_name);
    auto res_job = run_job([backend = s.backend, r = *r] {
      return backend->launch_app(r.target_id, r.package_name, r.auto_start, r.orientation);
    });
    auto res = co_await std::move(res_job);
    if (!res) co_return error_reply("internal", res.error());
    if (!*res) co_return error_reply("launch_failed", res->error());
    co_return one_reply(ev::ActionOk{"launch_app", std::move(**res)});
  }
  if (auto* r = req.get<EnsureAppReady>()) co_return co_await ensure_app_ready(req_id, *r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
