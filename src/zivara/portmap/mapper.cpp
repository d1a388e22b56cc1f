#include "zivara/portmap/mapper.hpp"

#include "zivara/portmap/refresh.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::portmap {

MapperParams MapperParams::system() {
  MapperParams p;
  p.refresh = [](std::uint16_t port) { (void)refresh_router_port_mapping_blocking(port); };
  return p;
}

asio::awaitable<void> run_router_port_mapper(std::uint16_t port, rt::WatchReceiver<bool> shutdown,
                                             MapperParams params) {
  using namespace wevi_zivara::rt::race_operators;
  rt::BlockingPool& pool = params.pool ? *params.pool : rt::default_blocking_pool();
  for (;;) {
    if (shutdown.borrow() || !shutdown.sender_alive()) co_return;
    auto refresh = params.refresh;
    (void)co_await rt::run_blocking(pool, [refresh, port] {
      try {
        refresh(port);
      } catch (...) {
        // A failed refresh is like one that found nothing.
      }
      return true;
    });
    auto woke = co_await (rt::sleep_for(params.period) || shutdown.changed());
    // The period ended (index 0) or the signal changed (true) or its sender
    // went away (false); the top of the loop decides.
    if (woke.index() == 1 && !std::get<1>(woke)) co_return;
  }
}

void spawn_router_port_mapper(std::uint16_t port, rt::WatchReceiver<bool> shutdown) {
  if (port == 0) return;
  spawn_detached(kMapperName, run_router_port_mapper(port, std::move(shutdown), MapperParams::system()));
}

}  // namespace wevi_zivara::portmap
