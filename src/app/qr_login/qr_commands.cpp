#include "app/qr_login/qr_commands.hpp"

#include "app/qr_login/scan.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::qr_login {
namespace {

using ipc::Answer;
using ipc::Call;

std::shared_ptr<ZivaraAppState> shared_state(const Call& c) {
  return std::static_pointer_cast<ZivaraAppState>(c.state);
}

template <class T>
Answer answer_of(const std::expected<T, std::string>& r) {
  return r ? Answer::json(wevi_proto::json::write_text(*r)) : Answer::error(r.error());
}

asio::awaitable<Answer> start_body(Call c, QrLoginEnv env) {
  const auto* url = c.args.get<std::string>(0);
  auto start = start_desktop_qr_challenge(shared_state(c), url ? std::optional<std::string>(*url) : std::nullopt,
                                          std::move(env));
  auto view = co_await std::move(start);
  co_return answer_of(view);
}

asio::awaitable<Answer> poll_body(Call c, QrLoginEnv env) {
  auto poll = poll_desktop_qr_challenge(shared_state(c), *c.args.get<std::string>(0), std::move(env));
  auto view = co_await std::move(poll);
  co_return answer_of(view);
}

asio::awaitable<Answer> scan_body(Call c) {
  auto scan = scan_qr_login_from_mobile(shared_state(c), *c.args.get<std::string>(0));
  auto info = co_await std::move(scan);
  co_return answer_of(info);
}

asio::awaitable<Answer> confirm_body(Call c) {
  const auto* idle = c.args.get<std::uint32_t>(2);
  auto confirm = confirm_qr_login_from_mobile(shared_state(c), *c.args.get<std::string>(0), *c.args.get<std::string>(1),
                                              idle ? *idle : kDefaultQrIdleTimeoutMins);
  auto refused = co_await std::move(confirm);
  co_return refused ? Answer::null() : Answer::error(refused.error());
}

}  // namespace

bool install_qr_login_commands(ipc::Dispatcher& dispatcher, QrLoginEnv env) {
  bool ok = dispatcher.set_body("start_desktop_qr_login",
                                ipc::AsyncBody([env](Call c) { return start_body(std::move(c), env); }));
  ok = dispatcher.set_body("poll_desktop_qr_login",
                           ipc::AsyncBody([env](Call c) { return poll_body(std::move(c), env); })) &&
       ok;
  ok = dispatcher.set_body("scan_qr_login_uri", ipc::AsyncBody(scan_body)) && ok;
  ok = dispatcher.set_body("confirm_qr_login_uri", ipc::AsyncBody(confirm_body)) && ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::qr_login
