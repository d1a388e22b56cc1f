// Coroutine calls are made in a statement of their own and awaited after
// (g++ 12 mishandles temporaries inside a co_await expression).
#include "app/commands/session/remote_file_commands.hpp"

#include "app/commands/call_args.hpp"
#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;
using namespace args;

asio::awaitable<Answer> list_remote_body(Call c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) co_return Answer::error(std::move(client.error()));
  const auto path = given_text(c, 2);
  auto list = (*client)->list_files(text(c, 1), path ? std::optional<std::string>(*path) : std::nullopt);
  const auto listed = co_await std::move(list);
  if (!listed) co_return Answer::error(listed.error());
  co_return Answer::json(wevi_proto::json::write_text(*listed));
}

asio::awaitable<Answer> create_remote_body(Call c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) co_return Answer::error(std::move(client.error()));
  auto create = (*client)->create_dir(text(c, 1), text(c, 2));
  const auto created = co_await std::move(create);
  co_return sent(created);
}

asio::awaitable<Answer> delete_remote_body(Call c) {
  auto client = get_client(state_of(c), text(c, 0));
  if (!client) co_return Answer::error(std::move(client.error()));
  auto remove = (*client)->delete_file(text(c, 1), text(c, 2));
  const auto removed = co_await std::move(remove);
  co_return sent(removed);
}

}  // namespace

bool install_session_remote_file_commands(ipc::Dispatcher& dispatcher) {
  bool ok = true;
  ok &= dispatcher.set_body("list_zivara_files", ipc::AsyncBody(list_remote_body));
  ok &= dispatcher.set_body("create_zivara_dir", ipc::AsyncBody(create_remote_body));
  ok &= dispatcher.set_body("delete_zivara_file", ipc::AsyncBody(delete_remote_body));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
