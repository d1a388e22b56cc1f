#include "zivara/cloud/relay/probe_gate.hpp"

#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::cloud {

asio::awaitable<std::optional<ProbeGate::Slot>> ProbeGate::acquire() {
  auto self = shared_from_this();
  auto [ec] = co_await slots_.async_send(std::error_code{}, 0, rt::kAsTuple);
  if (ec) co_return std::nullopt;
  co_return Slot(std::move(self));
}

}  // namespace wevi_zivara::cloud
