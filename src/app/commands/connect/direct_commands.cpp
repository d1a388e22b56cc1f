#include "app/commands/connect/direct_commands.hpp"

#include "app/commands/connect/pipeline.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

std::shared_ptr<ZivaraAppState> state_of(const Call& c) { return std::static_pointer_cast<ZivaraAppState>(c.state); }

std::optional<std::string> given_text(const Call& c, std::size_t i) {
  const auto* s = c.args.get<std::string>(i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The argument's own copy is wiped once taken.
std::optional<std::string> take_pin(Call& c, std::size_t i) {
  std::string* s = c.args.mutable_text(i);
  if (!s) return std::nullopt;
  std::optional<std::string> pin(*s);
  wipe_pin(*s);
  return pin;
}

Answer view_answer(const HostViewResult& r) {
  return r ? Answer::json(wevi_proto::json::write_text(*r)) : Answer::error(r.error());
}

asio::awaitable<Answer> connect_body(Call c) {
  auto pin = take_pin(c, 1);
  const bool* trust = c.args.get<bool>(3);
  const bool* saved_pin = c.args.get<bool>(4);
  auto connect = connect_zivara_host(state_of(c), *c.args.get<std::string>(0), std::move(pin), *c.args.get<bool>(2),
                                     trust ? std::optional<bool>(*trust) : std::nullopt, saved_pin && *saved_pin);
  co_return view_answer(co_await std::move(connect));
}

asio::awaitable<Answer> submit_body(Call c) {
  auto pin = take_pin(c, 2);
  const bool* trust = c.args.get<bool>(3);
  auto submit = submit_pending_connect_auth(state_of(c), given_text(c, 0), given_text(c, 1), std::move(*pin),
                                            trust ? std::optional<bool>(*trust) : std::nullopt);
  auto answered = co_await std::move(submit);
  co_return answered ? Answer::null() : Answer::error(std::move(answered.error()));
}

asio::awaitable<Answer> launch_body(Call c, LaunchEnv env) {
  auto ready =
      ensure_zivara_app_ready_inner(state_of(c), *c.args.get<wevi_proto::url::ZivaraAppLaunchUri>(0), std::move(env));
  co_return view_answer(co_await std::move(ready));
}

}  // namespace

bool install_direct_connect_commands(ipc::Dispatcher& dispatcher, const AdapterEnv&, LaunchEnv launch) {
  bool ok = dispatcher.set_body("connect_zivara_host", ipc::AsyncBody(connect_body));
  ok = dispatcher.set_body("submit_pending_connect_auth", ipc::AsyncBody(submit_body)) && ok;
  ok = dispatcher.set_body("ensure_zivara_app_ready", ipc::AsyncBody([launch = std::move(launch)](Call c) {
                             return launch_body(std::move(c), launch);
                           })) &&
       ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
