#include "app/commands/session/clipboard_commands.hpp"

#include "app/commands/call_args.hpp"
#include "proto/json/writer.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

ipc::Answer text_answer(std::expected<std::string, std::string> r) {
  if (!r) return ipc::Answer::error(std::move(r.error()));
  std::string out;
  wevi_proto::json::Writer(out).string(*r);
  return ipc::Answer::json(std::move(out));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> write_local_clipboard_text(const SessionEnv& env, std::string text) {
  auto& desktop = env.local_desktop();
  auto job = wevi_zivara::rt::run_blocking_job(
      env.pool(), [&desktop, text = std::move(text)] { return desktop.set_clipboard(text); });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<std::expected<std::string, std::string>> read_local_clipboard_text(const SessionEnv& env) {
  auto& desktop = env.local_desktop();
  auto job = wevi_zivara::rt::run_blocking_job(env.pool(), [&desktop] { return desktop.get_clipboard(); });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<std::expected<void, std::string>> set_zivara_clipboard(ZivaraAppState& state, std::string host_id,
                                                                       std::string target_id, std::string text) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->set_clipboard(std::move(target_id), std::move(text));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<std::string, std::string>> get_zivara_clipboard(ZivaraAppState& state,
                                                                              std::string host_id,
                                                                              std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->get_clipboard(std::move(target_id));
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> set_zivara_auto_clipboard(ZivaraAppState& state, std::string host_id,
                                                                            bool enabled) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->set_auto_clipboard(enabled);
  co_return co_await std::move(op);
}

namespace {

using ipc::Answer;
using ipc::Call;
using Env = std::shared_ptr<const SessionEnv>;
using namespace args;

asio::awaitable<Answer> write_local_body(Env env, Call c) {
  auto op = write_local_clipboard_text(*env, text(c, 0));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

asio::awaitable<Answer> read_local_body(Env env, Call) {
  auto op = read_local_clipboard_text(*env);
  auto r = co_await std::move(op);
  co_return text_answer(std::move(r));
}

asio::awaitable<Answer> set_remote_body(Call c) {
  auto op = set_zivara_clipboard(state_of(c), text(c, 0), text(c, 1), text(c, 2));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

asio::awaitable<Answer> get_remote_body(Call c) {
  auto op = get_zivara_clipboard(state_of(c), text(c, 0), text(c, 1));
  auto r = co_await std::move(op);
  co_return text_answer(std::move(r));
}

asio::awaitable<Answer> set_auto_body(Call c) {
  auto op = set_zivara_auto_clipboard(state_of(c), text(c, 0), flag(c, 1));
  auto r = co_await std::move(op);
  co_return sent(std::move(r));
}

}  // namespace

bool install_session_clipboard_commands(ipc::Dispatcher& dispatcher, Env env) {
  bool ok = dispatcher.set_body("write_local_clipboard_text",
                                ipc::AsyncBody([env](Call c) { return write_local_body(env, std::move(c)); }));
  ok &= dispatcher.set_body("read_local_clipboard_text",
                            ipc::AsyncBody([env](Call c) { return read_local_body(env, std::move(c)); }));
  ok &= dispatcher.set_body("set_zivara_clipboard", ipc::AsyncBody(set_remote_body));
  ok &= dispatcher.set_body("get_zivara_clipboard", ipc::AsyncBody(get_remote_body));
  ok &= dispatcher.set_body("set_zivara_auto_clipboard", ipc::AsyncBody(set_auto_body));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
