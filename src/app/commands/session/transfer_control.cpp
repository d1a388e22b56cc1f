#include "app/commands/session/transfer_control.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zivara/rt/race.hpp"

namespace wevi_zivara_app_lib::commands {

namespace rt = wevi_zivara::rt;

std::shared_ptr<TransferControls> TransferControls::create(Emit emit, const rt::Clock& clock) {
  return std::shared_ptr<TransferControls>(new TransferControls(std::move(emit), clock));
}

std::expected<std::shared_ptr<TransferControls::Ticket>, std::string> TransferControls::begin(
    std::optional<std::string> id) {
  auto [sender, receiver] = rt::make_watch(false);
  if (!id || id->empty()) return std::shared_ptr<Ticket>(new Ticket({}, {}, std::move(receiver)));
  if (id->size() > kMaxTransferIdBytes)
    return std::unexpected("INVALID_ARGUMENT: transferId must have at most " + std::to_string(kMaxTransferIdBytes) +
                           " bytes");
  std::lock_guard lock(mutex_);
  if (!running_.try_emplace(*id, std::move(sender)).second)
    return std::unexpected("INVALID_ARGUMENT: transfer '" + *id + "' is already running");
  return std::shared_ptr<Ticket>(new Ticket(weak_from_this(), std::move(*id), std::move(receiver)));
}

bool TransferControls::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = running_.find(id);
  if (it == running_.end()) return false;
  it->second.send(true);
  return true;
}

void TransferControls::end(const std::string& id) {
  std::lock_guard lock(mutex_);
  running_.erase(id);
}

TransferControls::Ticket::Ticket(std::weak_ptr<TransferControls> owner, std::string id,
                                 rt::WatchReceiver<bool> cancelled)
    : owner_(std::move(owner)), id_(std::move(id)), cancelled_(std::move(cancelled)) {}

TransferControls::Ticket::~Ticket() {
  if (auto owner = owner_.lock()) owner->end(id_);
}

wevi_zivara::client::TransferProgress TransferControls::Ticket::progress() {
  if (id_.empty()) return {};
  return [self = weak_from_this()](std::uint64_t done, std::uint64_t total) {
    if (auto t = self.lock()) t->report(done, total);
  };
}

void TransferControls::Ticket::report(std::uint64_t done, std::uint64_t total) {
  auto owner = owner_.lock();
  if (!owner || !owner->emit_) return;
  {
    std::lock_guard lock(mutex_);
    const auto now = owner->clock_.now();
    // The first and the last always; between them at most one per spacing.
    if (last_report_ && done < total && now - *last_report_ < kProgressSpacing) return;
    last_report_ = now;
  }
  const nlohmann::json payload = {{"transfer_id", id_}, {"done_bytes", done}, {"total_bytes", total}};
  owner->emit_(kTransferProgressEvent, payload.dump());
}

namespace transfer_detail {
namespace {

// Ends when `cancelled` is true; never when its sender is gone without it.
asio::awaitable<void> until_cancelled(rt::WatchReceiver<bool> cancelled) {
  while (!cancelled.borrow()) {
    auto changed = cancelled.changed();
    if (!co_await std::move(changed)) {
      asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<bool> finished_before_cancel(asio::awaitable<void> op, rt::WatchReceiver<bool> cancelled) {
  using namespace wevi_zivara::rt::race_operators;
  auto wait = until_cancelled(std::move(cancelled));
  const auto first = co_await (std::move(op) || std::move(wait));
  co_return first.index() == 0;
}

}  // namespace transfer_detail
}  // namespace wevi_zivara_app_lib::commands
