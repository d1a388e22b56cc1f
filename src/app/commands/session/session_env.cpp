#include "app/commands/session/session_env.hpp"

#include "zivara/rt/oneshot.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<void> on_windows(const SessionEnv& env, std::function<void(WindowControl&)> work) {
  std::shared_ptr<WindowControl> windows = env.windows;
  if (!windows) co_return;
  auto [tx, rx] = wevi_zivara::rt::make_oneshot<bool>(co_await asio::this_coro::executor);
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  windows->post([windows, sender, work = std::move(work)] {
    work(*windows);
    (void)sender->send(true);
  });
  (void)co_await rx.receive();
}

}  // namespace wevi_zivara_app_lib::commands
