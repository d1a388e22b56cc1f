// Transfers that the page names with an id of its own (the optional
// `transferId` of a pull or a push): their progress reaches the page as
// "zivara-file-transfer-progress" events {"transfer_id", "done_bytes",
// "total_bytes"}, at most one per 100 ms plus the last, and
// `cancel_zivara_file_transfer` stops one while it runs (it then fails with
// "CANCELLED: the transfer was cancelled"; a pull leaves no part file).
//
// Thread-safe: transfers run on the runtime, the cancel on the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zivara/client/remote_ops.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kTransferProgressEvent = "zivara-file-transfer-progress";
inline constexpr std::string_view kTransferCancelled = "CANCELLED: the transfer was cancelled";
inline constexpr std::chrono::milliseconds kProgressSpacing{100};
inline constexpr std::size_t kMaxTransferIdBytes = 128;

class TransferControls : public std::enable_shared_from_this<TransferControls> {
 public:
  using Emit = std::function<void(std::string_view event, const std::string& payload_json)>;

  // One transfer's side: its progress reports and its cancel; the id is free
  // again once the ticket goes.
  class Ticket : public std::enable_shared_from_this<Ticket> {
   public:
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    // For the client's transfer operation; empty for an unnamed transfer.
    wevi_zivara::client::TransferProgress progress();
    wevi_zivara::rt::WatchReceiver<bool> cancelled() const { return cancelled_; }

   private:
    friend class TransferControls;
    Ticket(std::weak_ptr<TransferControls> owner, std::string id, wevi_zivara::rt::WatchReceiver<bool> cancelled);
    void report(std::uint64_t done, std::uint64_t total);

    std::weak_ptr<TransferControls> owner_;
    std::string id_;
    wevi_zivara::rt::WatchReceiver<bool> cancelled_;
    std::mutex mutex_;
    std::optional<wevi_zivara::rt::MonoTime> last_report_;
  };

  static std::shared_ptr<TransferControls> create(
      Emit emit, const wevi_zivara::rt::Clock& clock = wevi_zivara::rt::system_clock());

  // The ticket of a transfer (no id or an empty one: unnamed, neither
  // reported nor cancellable); an error text for an id above 128 bytes or one
  // that runs already.
  std::expected<std::shared_ptr<Ticket>, std::string> begin(std::optional<std::string> id);
  // True when a transfer of this id ran and was told to stop.
  bool cancel(std::string_view id);

 private:
  TransferControls(Emit emit, const wevi_zivara::rt::Clock& clock) : emit_(std::move(emit)), clock_(clock) {}
  void end(const std::string& id);

  Emit emit_;
  const wevi_zivara::rt::Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, wevi_zivara::rt::WatchSender<bool>, std::less<>> running_;
};

namespace transfer_detail {
// True when `op` finished before `cancelled` turned true; a cancel stops `op`.
asio::awaitable<bool> finished_before_cancel(asio::awaitable<void> op, wevi_zivara::rt::WatchReceiver<bool> cancelled);

template <class T>
asio::awaitable<void> store(asio::awaitable<std::expected<T, std::string>> op,
                            std::optional<std::expected<T, std::string>>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace transfer_detail

// `op`'s result, or kTransferCancelled when the ticket was cancelled first.
template <class T>
asio::awaitable<std::expected<T, std::string>> unless_cancelled(asio::awaitable<std::expected<T, std::string>> op,
                                                                const TransferControls::Ticket& ticket) {
  std::optional<std::expected<T, std::string>> out;
  auto race = transfer_detail::finished_before_cancel(transfer_detail::store(std::move(op), out), ticket.cancelled());
  const bool finished = co_await std::move(race);
  if (!finished) co_return std::unexpected(std::string(kTransferCancelled));
  co_return std::move(*out);
}

}  // namespace wevi_zivara_app_lib::commands
