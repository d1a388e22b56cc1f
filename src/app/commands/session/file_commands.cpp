// Coroutine calls are made in a statement of their own and awaited after
// (g++ 12 mishandles temporaries inside a co_await expression).
#include "app/commands/session/file_commands.hpp"

#include "app/commands/call_args.hpp"
#include "app/commands/session/file_transfer.hpp"
#include "app/commands/session/local_files.hpp"
#include "app/commands/session/packages.hpp"
#include "app/commands/session/transfer_control.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;
using Env = std::shared_ptr<const SessionEnv>;
using namespace args;
using wevi_zivara::rt::run_blocking_job;
using Done = std::expected<void, std::string>;

template <class T>
using Job = std::expected<std::expected<T, std::string>, std::string>;

std::optional<std::string> given_string(const Call& c, std::size_t i) {
  const auto v = given_text(c, i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The record as JSON, or the error text.
template <class T>
Answer record_answer(const std::expected<T, std::string>& r) {
  return r ? Answer::json(wevi_proto::json::write_text(*r)) : Answer::error(r.error());
}

// The job's own result, or the failure of the job itself.
Answer job_answer(const Job<void>& r) { return r ? sent(*r) : Answer::error(r.error()); }

asio::awaitable<Answer> list_body(Env env, Call c) {
  const auto dir = resolve_local_browse_dir(given_text(c, 0), state_of(c).data_dir);
  const bool hidden = maybe_flag(c, 1).value_or(false);
  // The text is written there too: 10^5 entries are megabytes of JSON.
  auto job = run_blocking_job(env->pool(), [dir, hidden]() -> std::expected<std::string, std::string> {
    auto listing = list_local_dir(dir, hidden);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return wevi_proto::json::write_text(*listing);
  });
  auto listed = co_await std::move(job);
  if (!listed) co_return Answer::error(std::move(listed.error()));
  if (!*listed) co_return Answer::error(std::move(listed->error()));
  co_return Answer::json(std::move(**listed));
}

asio::awaitable<Answer> create_dir_body(Env env, Call c) {
  auto dir = checked_create_path(text(c, 0));
  if (!dir) co_return Answer::error(std::move(dir.error()));
  auto job = run_blocking_job(env->pool(), [d = std::move(*dir)] { return create_local_dir_tree(d); });
  const auto created = co_await std::move(job);
  co_return job_answer(created);
}

asio::awaitable<Answer> delete_body(Env env, Call c) {
  auto job = run_blocking_job(env->pool(), [path = text(c, 0), data_dir = state_of(c).data_dir]() -> Done {
    auto target = checked_delete_target(path, DeleteGuard::for_process(data_dir));
    if (!target) return std::unexpected(std::move(target.error()));
    return delete_local_target(*target);
  });
  const auto deleted = co_await std::move(job);
  co_return job_answer(deleted);
}

using Transfers = std::shared_ptr<TransferControls>;

// A transfer named by its optional `transferId` (argument 4): reported and cancellable.
asio::awaitable<Answer> pull_body(Transfers transfers, Call c) {
  auto ticket = transfers->begin(given_string(c, 4));
  if (!ticket) co_return Answer::error(std::move(ticket.error()));
  auto pull = pull_zivara_file_to_local(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_string(c, 3),
                                        (*ticket)->progress());
  auto race = unless_cancelled(std::move(pull), **ticket);
  const auto pulled = co_await std::move(race);
  co_return record_answer(pulled);
}

asio::awaitable<Answer> push_body(Transfers transfers, Call c) {
  auto ticket = transfers->begin(given_string(c, 4));
  if (!ticket) co_return Answer::error(std::move(ticket.error()));
  auto push = push_local_file_to_zivara(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_string(c, 3),
                                        (*ticket)->progress());
  auto race = unless_cancelled(std::move(push), **ticket);
  const auto pushed = co_await std::move(race);
  co_return record_answer(pushed);
}

asio::awaitable<Answer> inspect_body(Env env, Call c) {
  auto inspect = inspect_local_package(text(c, 0), env->pool());
  const auto inspected = co_await std::move(inspect);
  co_return record_answer(inspected);
}

asio::awaitable<Answer> install_body(Call c) {
  auto install = install_local_package_to_zivara(state_of(c), text(c, 0), text(c, 1), text(c, 2), flag(c, 3));
  const auto installed = co_await std::move(install);
  co_return record_answer(installed);
}

}  // namespace

bool install_session_file_commands(ipc::Dispatcher& dispatcher, SessionEnv session_env) {
  const Env env = std::make_shared<const SessionEnv>(std::move(session_env));
  const auto with_env = [&env](asio::awaitable<Answer> (*body)(Env, Call)) {
    return ipc::AsyncBody([env, body](Call c) { return body(env, std::move(c)); });
  };
  const Transfers transfers = TransferControls::create(env->emit);
  const auto with_transfers = [&transfers](asio::awaitable<Answer> (*body)(Transfers, Call)) {
    return ipc::AsyncBody([transfers, body](Call c) { return body(transfers, std::move(c)); });
  };
  bool ok = true;
  ok &= dispatcher.set_body("list_local_files", with_env(list_body));
  ok &= dispatcher.set_body("create_local_dir", with_env(create_dir_body));
  ok &= dispatcher.set_body("delete_local_file", with_env(delete_body));
  ok &= dispatcher.set_body("pull_zivara_file_to_local", with_transfers(pull_body));
  ok &= dispatcher.set_body("push_local_file_to_zivara", with_transfers(push_body));
  ok &= dispatcher.set_body("cancel_zivara_file_transfer", ipc::SyncBody([transfers](Call& c) {
                              return Answer::json(transfers->cancel(text(c, 0)) ? "true" : "false");
                            }));
  ok &= dispatcher.set_body("inspect_local_package", with_env(inspect_body));
  ok &= dispatcher.set_body("install_local_package_to_zivara", ipc::AsyncBody(install_body));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
