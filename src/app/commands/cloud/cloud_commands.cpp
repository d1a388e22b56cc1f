#include "app/commands/cloud/cloud_commands.hpp"

#include <memory>

#include "app/commands/cloud/feedback_commands.hpp"
#include "app/commands/cloud/mesh_listing.hpp"
#include "app/commands/cloud/password_commands.hpp"
#include "app/commands/cloud/public_content.hpp"
#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;
using Setup = std::shared_ptr<const CloudCommandsSetup>;

std::shared_ptr<ZivaraAppState> cloud_state(const Call& c) { return std::static_pointer_cast<ZivaraAppState>(c.state); }

std::string cloud_text_arg(const Call& c, std::size_t i) { return *c.args.get<std::string>(i); }

std::optional<std::string> cloud_optional_arg(const Call& c, std::size_t i) {
  const auto* s = c.args.get<std::string>(i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The argument's own copy is wiped as it is taken.
HeldSecret cloud_secret_arg(Call& c, std::size_t i) { return HeldSecret(*c.args.mutable_text(i)); }

template <class T>
Answer cloud_answer(const std::expected<T, std::string>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>)
    return Answer::null();
  else
    return Answer::json(wevi_proto::json::write_text(*r));
}

asio::awaitable<Answer> mesh_nodes_body(Call c) {
  const auto state = cloud_state(c);
  auto listing = list_cloud_mesh_nodes(*state);
  auto answer = co_await std::move(listing);
  co_return answer;
}

asio::awaitable<Answer> delete_account_body(Call c) {
  const auto state = cloud_state(c);
  auto password = cloud_secret_arg(c, 0);
  auto call = delete_cloud_account(*state, std::move(password));
  const auto view = co_await std::move(call);
  co_return view ? Answer::json(account_json_text(*view)) : Answer::error(view.error());
}

asio::awaitable<Answer> change_password_body(Call c) {
  const auto state = cloud_state(c);
  auto current = cloud_secret_arg(c, 0);
  auto next = cloud_secret_arg(c, 1);
  auto call = change_cloud_password(*state, std::move(current), std::move(next));
  const auto changed = co_await std::move(call);
  co_return cloud_answer(changed);
}

asio::awaitable<Answer> request_reset_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = request_cloud_password_reset(*state, cloud_text_arg(c, 0), cloud_optional_arg(c, 1),
                                           cloud_optional_arg(c, 2), setup->cloud);
  const auto cooldown = co_await std::move(call);
  co_return cloud_answer(cooldown);
}

asio::awaitable<Answer> confirm_reset_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto code = cloud_secret_arg(c, 1);
  auto next = cloud_secret_arg(c, 2);
  auto call = confirm_cloud_password_reset(*state, cloud_text_arg(c, 0), std::move(code), std::move(next),
                                           cloud_optional_arg(c, 3), setup->cloud);
  const auto confirmed = co_await std::move(call);
  co_return cloud_answer(confirmed);
}

asio::awaitable<Answer> submit_feedback_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = submit_app_feedback(*state, *c.args.get<wevi_proto::cloud::CloudFeedbackSubmitRequest>(0), setup->cloud);
  const auto submitted = co_await std::move(call);
  co_return cloud_answer(submitted);
}

asio::awaitable<Answer> lookup_feedback_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = lookup_app_feedback_tickets(
      *state, *c.args.get<std::vector<wevi_proto::cloud::CloudFeedbackLookupTicket>>(0), setup->cloud);
  const auto statuses = co_await std::move(call);
  co_return cloud_answer(statuses);
}

asio::awaitable<Answer> announcements_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = fetch_official_announcements(*state, setup->cloud);
  const auto items = co_await std::move(call);
  co_return cloud_answer(items);
}

asio::awaitable<Answer> changelogs_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = fetch_app_changelogs(*state, setup->cloud);
  const auto entries = co_await std::move(call);
  co_return cloud_answer(entries);
}

asio::awaitable<Answer> official_relays_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = list_official_relay_nodes(*state, setup->relays);
  const auto nodes = co_await std::move(call);
  co_return cloud_answer(nodes);
}

asio::awaitable<Answer> private_peers_body(Call c, Setup setup) {
  const auto state = cloud_state(c);
  auto call = list_private_cloud_peers(*state, setup->relays);
  const auto peers = co_await std::move(call);
  co_return cloud_answer(peers);
}

}  // namespace

bool install_cloud_account_commands(ipc::Dispatcher& dispatcher, CloudCommandsSetup setup) {
  const Setup shared = std::make_shared<const CloudCommandsSetup>(std::move(setup));
  const auto with_setup = [shared](asio::awaitable<Answer> (*body)(Call, Setup)) {
    return ipc::AsyncBody([shared, body](Call c) { return body(std::move(c), shared); });
  };
  bool ok = dispatcher.set_body("list_cloud_mesh_nodes", ipc::AsyncBody(mesh_nodes_body));
  ok = dispatcher.set_body("delete_cloud_account", ipc::AsyncBody(delete_account_body)) && ok;
  ok = dispatcher.set_body("change_cloud_password", ipc::AsyncBody(change_password_body)) && ok;
  ok = dispatcher.set_body("request_cloud_password_reset", with_setup(request_reset_body)) && ok;
  ok = dispatcher.set_body("confirm_cloud_password_reset", with_setup(confirm_reset_body)) && ok;
  ok = dispatcher.set_body("submit_app_feedback", with_setup(submit_feedback_body)) && ok;
  ok = dispatcher.set_body("lookup_app_feedback_tickets", with_setup(lookup_feedback_body)) && ok;
  ok = dispatcher.set_body("fetch_official_announcements", with_setup(announcements_body)) && ok;
  ok = dispatcher.set_body("fetch_app_changelogs", with_setup(changelogs_body)) && ok;
  ok = dispatcher.set_body("list_official_relay_nodes", with_setup(official_relays_body)) && ok;
  ok = dispatcher.set_body("list_private_cloud_peers", with_setup(private_peers_body)) && ok;
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
