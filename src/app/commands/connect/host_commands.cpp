#include "app/commands/connect/host_commands.hpp"

#include <memory>

#include "app/commands/connect/bookmarks.hpp"
#include "app/commands/connect/connected_hosts.hpp"
#include "app/commands/connect/lan_scan.hpp"
#include "proto/json/record.hpp"
#include "proto/json/writer.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/shortcut/shortcut_files.hpp"
#include "zivara/shortcut/shortcut_text.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using ipc::Answer;
using ipc::Call;

ZivaraAppState& state_ref(const Call& c) { return *static_cast<ZivaraAppState*>(c.state.get()); }

std::optional<std::string_view> optional_text(const Call& c, std::size_t i) {
  const auto* v = c.args.get<std::string>(i);
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

template <class T>
Answer json_answer(const T& v) {
  return Answer::json(wevi_proto::json::write_text(v));
}

asio::awaitable<Answer> scan_lan_hosts(Call c) {
  const auto* timeout = c.args.get<std::uint64_t>(0);
  auto scan = scan_lan_hosts_inner(timeout ? std::optional<std::uint64_t>(*timeout) : std::nullopt, state_ref(c));
  auto peers = co_await std::move(scan);
  co_return json_answer(peers);
}

asio::awaitable<Answer> sync_network_profile(Call c) {
  auto sync = sync_dynamic_network_profile(state_ref(c));
  auto profile = co_await std::move(sync);
  co_return profile ? json_answer(*profile) : Answer::error(std::move(profile.error()));
}

// [the launcher artifact, the web clip page]; the launcher is written on the
// blocking pool.
asio::awaitable<Answer> register_shortcut(Call c) {
  const auto req = *c.args.get<wevi_proto::url::ZivaraShortcutRequest>(0);
  const std::string page = wevi_zivara::shortcut::build_ios_webclip_html(req);
  auto write = wevi_zivara::rt::run_blocking(wevi_zivara::rt::default_blocking_pool(), [req] {
    return wevi_zivara::shortcut::create_native_zivara_shortcut(req);
  });
  auto made = co_await std::move(write);
  if (!made) co_return Answer::error("shortcut task was cancelled");
  if (!*made) co_return Answer::error(std::move(made->error()));
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_array();
  w.element();
  json_write(w, **made);
  w.element();
  w.string(page);
  w.end_array();
  co_return Answer::json(std::move(out));
}

}  // namespace

bool install_connection_host_commands(ipc::Dispatcher& dispatcher, HostCommandsEnv env) {
  auto ui = std::make_shared<const HostUiHooks>(std::move(env.ui));
  bool ok = true;
  ok &= dispatcher.set_body("list_connected_hosts", ipc::SyncBody([ui](Call& c) {
                              return json_answer(list_connected_hosts(state_ref(c), *ui));
                            }));
  ok &= dispatcher.set_body("disconnect_zivara_host", ipc::SyncBody([ui](Call& c) {
                              disconnect_zivara_host(*c.args.get<std::string>(0), state_ref(c), *ui);
                              return Answer::null();
                            }));
  ok &= dispatcher.set_body("list_saved_bookmarks",
                            ipc::SyncBody([](Call& c) { return json_answer(list_saved_bookmarks(state_ref(c))); }));
  ok &= dispatcher.set_body(
      "remove_saved_bookmark", ipc::SyncBody([](Call& c) {
        return json_answer(remove_saved_bookmark(optional_text(c, 0), optional_text(c, 1), state_ref(c)));
      }));
  ok &= dispatcher.set_body("scan_lan_hosts", ipc::AsyncBody(scan_lan_hosts));
  ok &= dispatcher.set_body("sync_dynamic_network_profile", ipc::AsyncBody(sync_network_profile));
  ok &= dispatcher.set_body("register_desktop_app_shortcut", ipc::AsyncBody(register_shortcut));
  return ok;
}

}  // namespace wevi_zivara_app_lib::commands
