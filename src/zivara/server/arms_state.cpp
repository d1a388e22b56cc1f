#include "zivara/server/arms_state.hpp"

#include <system_error>

#include <asio/use_awaitable.hpp>

namespace wevi_zivara::server {

asio::awaitable<void> WorkerSlots::acquire() {
  // A full channel makes the send wait until a worker gives its slot back.
  co_await ch_.async_send(std::error_code{}, true, asio::experimental::as_tuple(asio::use_awaitable));
}

void WorkerSlots::release() {
  ch_.try_receive([](std::error_code, bool) {});
}

void discard_session_transfers(ArmsState& arms) {
  std::error_code ec;
  for (const auto& [id, u] : arms.uploads)
    if (!u.instant_dedup_hit) std::filesystem::remove(u.part_path, ec);
  for (const auto& [id, d] : arms.downloads)
    if (d.temporary) std::filesystem::remove(d.staged_path, ec);
  arms.uploads.clear();
  arms.downloads.clear();
}

}  // namespace wevi_zivara::server
