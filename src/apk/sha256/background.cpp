/*
 * Pieces are queued by add() and hashed in order by drain() on whatever runs the posted task,
 * while finish() hashes what is left on its caller's thread. scheduled_ keeps one drain at a time
 * and hashing_ marks when it is using the digest outside the lock. Once closed_ is set, by
 * finish() or by a full queue, no more pieces are taken.
 */
#include "apk/sha256/background.hpp"

namespace wevi_apk::sha256 {

std::shared_ptr<BackgroundSha256> BackgroundSha256::create(Post post, std::size_t max_queued_bytes) {
  return std::shared_ptr<BackgroundSha256>(new BackgroundSha256(std::move(post), max_queued_bytes));
}

bool BackgroundSha256::add(std::vector<std::uint8_t> piece) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // A dropped piece would spoil the hash, so going over the limit gives up for good and finish()
    // returns nothing. The piece being hashed still counts.
    if (queued_bytes_ + piece.size() > max_queued_) {
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      return false;
    }
    queued_bytes_ += piece.size();
    queue_.push_back(std::move(piece));
    if (scheduled_) return true;
    scheduled_ = true;
  }
  // Posted outside the lock, since a post_ that runs the task at once would enter drain(), which
  // takes the same mutex. The captured pointer keeps the object alive until the task ends.
  post_([self = shared_from_this()] { self->drain(); });
  return true;
}

// A returned buffer still has its old size and bytes.
std::vector<std::uint8_t> BackgroundSha256::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  auto piece = std::move(spares_.back());
  spares_.pop_back();
  return piece;
}

void BackgroundSha256::drain() {
  std::unique_lock lock(mutex_);
  while (!closed_ && !queue_.empty()) {
    auto piece = std::move(queue_.front());
    queue_.pop_front();
    hashing_ = true;
    lock.unlock();
    sha_.update(piece);
    const auto n = piece.size();
    lock.lock();
    queued_bytes_ -= n;
    hashing_ = false;
    if (spares_.size() < kMaxSpares) {
      spares_.push_back(std::move(piece));
    } else {
      lock.unlock();
      piece = {};  // freed outside the lock
      lock.lock();
    }
  }
  scheduled_ = false;
  idle_.notify_all();
}

std::optional<std::string> BackgroundSha256::finish() {
  std::unique_lock lock(mutex_);
  if (closed_) return std::nullopt;
  closed_ = true;
  // The digest may be touched here only after the piece in hand is done.
  idle_.wait(lock, [&] { return !hashing_; });
  auto rest = std::move(queue_);
  queue_.clear();
  queued_bytes_ = 0;
  lock.unlock();
  for (const auto& piece : rest) sha_.update(piece);
  return std::move(sha_).finalize_hex();
}

}  // namespace wevi_apk::sha256
