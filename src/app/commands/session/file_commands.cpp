#include "app/commands/session/file_commands.hpp"

#include "app/commands/session/file_transfer.hpp"
#include "app/commands/session/local_files.hpp"
#include "app/commands/session/packages.hpp"
#include "proto/json/record.hpp"
#include "zivara/rt/blocking.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

const ZivaraAppState& state_of(const Call& c) { return *static_cast<const ZivaraAppState*>(c.state.get()); }
std::string text(const Call& c, std::size_t i) { return *c.args.get<std::string>(i); }
std::optional<std::string> given_text(const Call& c, std::size_t i) {
  const auto* v = c.args.get<std::string>(i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

template <class T>
Answer answer_of(const std::expected<T, std::string>& r) {
  if (!r) return Answer::error(r.error());
  if constexpr (std::is_void_v<T>)
    return Answer::null();
  else
    return Answer::json(wevi_proto::json::write_text(*r));
}

// A job's own result, or the failure of the job itself.
template <class T>
Answer answer_of_job(const std::expected<std::expected<T, std::string>, std::string>& r) {
  return r ? answer_of(*r) : Answer::error(r.error());
}

asio::awaitable<Answer> list_local_files(Call c) {
  const auto dir = resolve_local_browse_dir(given_text(c, 0), state_of(c).data_dir);
  // The listing's text is written there too: 10^5 entries are megabytes of JSON.
  auto job = wevi_zivara::rt::run_job([dir]() -> std::expected<std::string, std::string> {
    auto listing = list_local_dir(dir);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return wevi_proto::json::write_text(*listing);
  });
  auto listed = co_await std::move(job);
  if (!listed) co_return Answer::error(std::move(listed.error()));
  if (!*listed) co_return Answer::error(std::move(listed->error()));
  co_return Answer::json(std::move(**listed));
}

asio::awaitable<Answer> create_local_dir(Call c) {
  auto dir = checked_create_path(text(c, 0));
  if (!dir) co_return Answer::error(std::move(dir.error()));
  auto job = wevi_zivara::rt::run_job([d = std::move(*dir)] { return create_local_dir_tree(d); });
  const auto created = co_await std::move(job);
  co_return answer_of_job(created);
}

asio::awaitable<Answer> delete_local_file(Call c) {
  auto job = wevi_zivara::rt::run_job(
      [path = text(c, 0), data_dir = state_of(c).data_dir]() -> std::expected<void, std::string> {
        auto target = checked_delete_target(path, DeleteGuard::for_process(data_dir));
        if (!target) return std::unexpected(std::move(target.error()));
        return delete_local_target(*target);
      });
  const auto deleted = co_await std::move(job);
  co_return answer_of_job(deleted);
}

asio::awaitable<Answer> pull_file(Call c) {
  auto pull = pull_zivara_file_to_local(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_text(c, 3));
  const auto pulled = co_await std::move(pull);
  co_return answer_of(pulled);
}

asio::awaitable<Answer> push_file(Call c) {
  auto push = push_local_file_to_zivara(state_of(c), text(c, 0), text(c, 1), text(c, 2), given_text(c, 3));
  const auto pushed = co_await std::move(push);
  co_return answer_of(pushed);
}

asio::awaitable<Answer> inspect_package(Call c) {
  auto inspect = inspect_local_package(text(c, 0));
  const auto inspected = co_await std::move(inspect);
  co_return answer_of(inspected);
}

asio::awaitable<Answer> install_package(Call c) {
  auto install = install_local_package_to_zivara(state_of(c), text(c, 0), text(c, 1), text(c, 2), *c.args.get<bool>(3));
  const auto installed = co_await std::move(install);
  co_return answer_of(installed);
}

}  // namespace

bool install_session_file_commands(ipc::Dispatcher& dispatcher) {
  using Body = asio::awaitable<Answer> (*)(Call);
  static constexpr std::pair<std::string_view, Body> kBodies[] = {
      {"list_local_files", &list_local_files},
      {"create_local_dir", &create_local_dir},
      {"delete_local_file", &delete_local_file},
      {"pull_zivara_file_to_local", &pull_file},
      {"push_local_file_to_zivara", &push_file},
      {"inspect_local_package", &inspect_package},
      {"install_local_package_to_zivara", &install_package},
  };
  bool all = true;
  for (const auto& [name, body] : kBodies) all = dispatcher.set_body(name, ipc::AsyncBody(body)) && all;
  return all;
}

}  // namespace wevi_zivara_app_lib::commands
