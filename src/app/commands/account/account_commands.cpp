#include "app/commands/account/account_commands.hpp"

#include "app/commands/account/app_sso.hpp"
#include "app/commands/account/password_sign_in.hpp"
#include "app/commands/account/profile_update.hpp"
#include "app/commands/account/refresh.hpp"
#include "app/commands/account/sign_out.hpp"
#include "proto/json/record.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

std::shared_ptr<ZivaraAppState> shared_state(const Call& c) {
  return std::static_pointer_cast<ZivaraAppState>(c.state);
}
ZivaraAppState& state_ref(const Call& c) { return *static_cast<ZivaraAppState*>(c.state.get()); }

std::optional<std::string> given(const Call& c, std::size_t i) {
  const auto* s = c.args.get<std::string>(i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

Answer account_answer(const AccountSessionView& view) { return Answer::json(account_json_text(view)); }

template <class T>
Answer answer_of(const std::expected<T, std::string>& r) {
  return r ? Answer::json(wevi_proto::json::write_text(*r)) : Answer::error(r.error());
}

asio::awaitable<Answer> sign_in_body(Call c, AccountEnv env) {
  PasswordSignIn args{*c.args.get<std::string>(0), given(c, 1), given(c, 2), given(c, 3), given(c, 4)};
  // The invoke's own copy of the password goes at once.
  if (std::string* typed = c.args.mutable_text(1)) wevi_zivara::vault::secure_zero(*typed);
  auto sign_in = sign_in_ortelan_account_inner(shared_state(c), std::move(args), std::move(env));
  auto view = co_await std::move(sign_in);
  co_return answer_of(view);
}

asio::awaitable<Answer> refresh_session_body(Call c, AccountEnv env) {
  auto refresh = refresh_cloud_session_inner(shared_state(c), std::move(env));
  auto view = co_await std::move(refresh);
  co_return answer_of(view);
}

asio::awaitable<Answer> refresh_policy_body(Call c) {
  auto refresh = refresh_cloud_policy_inner(shared_state(c));
  auto view = co_await std::move(refresh);
  co_return answer_of(view);
}

asio::awaitable<Answer> profile_body(Call c) {
  auto update = update_account_profile_inner(shared_state(c), given(c, 0), given(c, 1));
  auto view = co_await std::move(update);
  co_return answer_of(view);
}

asio::awaitable<Answer> sso_start_body(Call c, AccountEnv env) {
  auto start = start_app_sso_flow(shared_state(c), given(c, 0), given(c, 1), std::move(env));
  auto view = co_await std::move(start);
  co_return answer_of(view);
}

asio::awaitable<Answer> sso_poll_body(Call c, AccountEnv env) {
  auto poll = poll_app_sso_flow(shared_state(c), *c.args.get<std::string>(0), std::move(env));
  auto view = co_await std::move(poll);
  co_return answer_of(view);
}

asio::awaitable<Answer> providers_body(Call c) {
  auto list = list_oauth_providers(shared_state(c), given(c, 0));
  auto providers = co_await std::move(list);
  co_return answer_of(providers);
}

}  // namespace

bool install_account_commands(ipc::Dispatcher& dispatcher, AccountEnv env) {
  const auto with_env = [&env](asio::awaitable<Answer> (*body)(Call, AccountEnv)) {
    return ipc::AsyncBody([body, env](Call c) { return body(std::move(c), env); });
  };
  bool ok = dispatcher.set_body("sign_in_ortelan_account", with_env(sign_in_body));
  ok = dispatcher.set_body("refresh_cloud_session", with_env(refresh_session_body)) && ok;
  ok = dispatcher.set_body("refresh_cloud_policy", ipc::AsyncBody(refresh_policy_body)) && ok;
  ok = dispatcher.set_body("update_account_profile", ipc::AsyncBody(profile_body)) && ok;
  ok = dispatcher.set_body("start_control_app_sso_login", with_env(sso_start_body)) && ok;
  ok = dispatcher.set_body("poll_control_app_sso_login", with_env(sso_poll_body)) && ok;
  ok = dispatcher.set_body("list_control_oauth_providers", ipc::AsyncBody(providers_body)) && ok;
  ok = dispatcher.set_body("cancel_control_app_sso_login", ipc::SyncBody([](Call&) {
                             cancel_app_sso_flow();
                             return Answer::null();
                           })) &&
       ok;
  ok = dispatcher.set_body("get_account_session",
                           ipc::SyncBody([](Call& c) { return account_answer(get_account_session(state_ref(c))); })) &&
       ok;
  ok = dispatcher.set_body("expire_temporary_session", ipc::SyncBody([](Call& c) {
                             return account_answer(expire_temporary_session(state_ref(c)));
                           })) &&
       ok;
  ok = dispatcher.set_body("sign_out_account", ipc::SyncBody([env](Call& c) {
                             return account_answer(sign_out_account(state_ref(c), env));
                           })) &&
       ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
