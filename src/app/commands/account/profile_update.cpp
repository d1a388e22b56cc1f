#include "app/commands/account/profile_update.hpp"

#include "app/commands/account/activation.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

AccountSessionView account_copy(const ZivaraAppState& state) {
  return state.account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
}

}  // namespace

asio::awaitable<AccountResult> update_account_profile_inner(std::shared_ptr<ZivaraAppState> state,
                                                            std::optional<std::string> display_name,
                                                            std::optional<std::string> avatar) {
  struct CloudInputs {
    std::string cloud_url, access_token;
  };
  const auto cloud_in = state->account
                            .read([](const AccountSessionView& a) -> std::optional<CloudInputs> {
                              if (!a.cloud_url || !a.access_token) return std::nullopt;
                              return CloudInputs{*a.cloud_url, *a.access_token};
                            })
                            .value_or(std::nullopt);
  AccountSessionView view;
  if (cloud_in) {
    const auto cloud = wevi_zivara::cloud::CloudClient::create(cloud_in->cloud_url);
    auto call = cloud.update_profile(cloud_in->access_token, display_name, avatar);
    auto reply = co_await std::move(call);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    view = account_copy(*state);
    view.display_name = reply->display_name;
    view.avatar = non_empty_text(reply->avatar);
  } else {
    view = account_copy(*state);
    if (display_name) {
      const std::string_view name = wevi_proto::unicode::trim_white_space(*display_name);
      if (!name.empty()) view.display_name = std::string(name);
    }
    if (avatar) {
      const std::string_view picture = wevi_proto::unicode::trim_white_space(*avatar);
      view.avatar = picture.empty() ? std::nullopt : std::optional<std::string>(picture);
    }
  }
  (void)state->account.with([&](AccountSessionView& a) { a = view; });
  persist_account_respecting_trust_mode(state->data_dir, view);
  co_return view;
}

}  // namespace wevi_zivara_app_lib::commands
