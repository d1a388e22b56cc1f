#include "app/windows/window_commands.hpp"

#include <memory>

#include "app/windows/secondary.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/oneshot.hpp"

namespace wevi_zivara_app_lib::windows {
namespace {

using ipc::Answer;
using ipc::Call;
using WindowResult = std::expected<void, std::string>;

// Runs `work` on the main thread and waits for its answer there.
asio::awaitable<Answer> on_main(shell::App& app, std::function<Answer()> work) {
  auto [tx, rx] = wevi_zivara::rt::make_oneshot<Answer>(co_await asio::this_coro::executor);
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  app.post([sender, work = std::move(work)] { (void)sender->send(work()); });
  auto answer = co_await rx.receive();
  co_return answer ? std::move(*answer) : Answer::error("INTERNAL: the window request was dropped");
}

Answer answer_of(const WindowResult& r) { return r ? Answer::null() : Answer::error(r.error()); }

std::optional<std::string> given_text(const Call& c, std::size_t i) {
  const auto* v = c.args.get<std::string>(i);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::uint32_t> given_u32(const Call& c, std::size_t i) {
  const auto* v = c.args.get<std::uint64_t>(i);
  return v ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v)) : std::nullopt;
}

// Each request is built in a statement of its own and awaited after: g++ 12
// destroys a temporary of the co_await expression (the work's captures) twice.
asio::awaitable<Answer> open_settings(AppHandle* handle, Call c) {
  const std::string title = given_text(c, 0).value_or(std::string(kSettingsWindowTitle));
  auto request = on_main(handle->app(), [handle, title] { return answer_of(spawn_settings_window(*handle, title)); });
  co_return co_await std::move(request);
}

asio::awaitable<Answer> open_standalone(AppHandle* handle, Call c) {
  const auto launch = *c.args.get<wevi_proto::url::ZivaraAppLaunchUri>(0);
  auto request =
      on_main(handle->app(), [handle, launch] { return answer_of(spawn_standalone_zivara_window(*handle, launch)); });
  co_return co_await std::move(request);
}

asio::awaitable<Answer> open_vm(AppHandle* handle, Call c) {
  const std::string host_id = *c.args.get<std::string>(0);
  const std::string target_id = *c.args.get<std::string>(1);
  const std::string title = given_text(c, 2).value_or(target_id);
  const std::uint32_t width = given_u32(c, 3).value_or(1280);
  const std::uint32_t height = given_u32(c, 4).value_or(720);
  auto request = on_main(handle->app(), [=] {
    return answer_of(spawn_vm_zivara_window(*handle, host_id, target_id, title, width, height));
  });
  Answer a = co_await std::move(request);
  if (a.kind == Answer::Kind::Error) co_return a;
  // A key frame for the new window, best effort.
  if (ZivaraAppState* state = handle->state())
    if (const auto client = get_client(*state, host_id); client && *client && (*client)->is_connected())
      (void)(*client)->request_keyframe_with_flags(0);
  co_return Answer::null();
}

asio::awaitable<Answer> guard_collapsed(desktop_tray::Desktop* desktop, Call c) {
  const bool collapsed = *c.args.get<bool>(0);
  auto request = on_main(desktop->app(), [desktop, collapsed] {
    desktop_tray::set_guard_window_collapsed(*desktop, collapsed);
    return Answer::null();
  });
  co_return co_await std::move(request);
}

// The person's answer when closing the main window would end hosting.
asio::awaitable<Answer> answer_main_close(desktop_tray::Desktop* desktop, Call c) {
  const bool keep_running = *c.args.get<bool>(0);
  auto request = on_main(desktop->app(), [desktop, keep_running] {
    if (keep_running)
      desktop_tray::hide_main_window(*desktop);
    else
      desktop_tray::stop_hosting_and_quit(*desktop);
    return Answer::null();
  });
  co_return co_await std::move(request);
}

}  // namespace

bool install_window_commands(ipc::Dispatcher& dispatcher, AppHandle& handle, desktop_tray::Desktop& desktop) {
  AppHandle* h = &handle;
  desktop_tray::Desktop* d = &desktop;
  bool ok = true;
  ok &= dispatcher.set_body("open_settings_window",
                            ipc::AsyncBody([h](Call c) { return open_settings(h, std::move(c)); }));
  ok &= dispatcher.set_body("open_standalone_zivara_window",
                            ipc::AsyncBody([h](Call c) { return open_standalone(h, std::move(c)); }));
  ok &= dispatcher.set_body("open_vm_zivara_window", ipc::AsyncBody([h](Call c) { return open_vm(h, std::move(c)); }));
  ok &= dispatcher.set_body("set_host_guard_collapsed",
                            ipc::AsyncBody([d](Call c) { return guard_collapsed(d, std::move(c)); }));
  ok &= dispatcher.set_body("answer_main_window_close",
                            ipc::AsyncBody([d](Call c) { return answer_main_close(d, std::move(c)); }));
  ok &= dispatcher.set_body("show_main_app_window", ipc::SyncBody([d](Call& c) {
                              desktop_tray::show_main_window(*d, given_text(c, 0));
                              return Answer::null();
                            }));
  return ok;
}

}  // namespace wevi_zivara_app_lib::windows
