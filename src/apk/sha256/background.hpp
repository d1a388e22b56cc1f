// A SHA-256 of pieces given in order, computed by jobs that run elsewhere
// (the caller's `post` decides where, e.g. a blocking pool), so that the
// giver goes on with its own work while the bytes are hashed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apk/sha256/sha256.hpp"

namespace wevi_apk::sha256 {

class BackgroundSha256 : public std::enable_shared_from_this<BackgroundSha256> {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // At most `max_queued_bytes` wait unhashed; a piece beyond that makes the
  // digest give up, since the giver would otherwise outrun it without bound.
  static std::shared_ptr<BackgroundSha256> create(Post post, std::size_t max_queued_bytes);

  // The next piece in order. False when the digest has given up (over the
  // bound, or after `finish`): it then has no result.
  bool add(std::vector<std::uint8_t> piece);

  // The buffer of a piece already hashed, with the size it had, for the
  // giver to fill again; else an empty one. Saves fresh pages per piece.
  std::vector<std::uint8_t> spare();

  // The digest of every piece added, none when it gave up (or on a second
  // call). Waits only for a
  // piece being hashed at this moment and hashes the queued ones itself, so
  // it may be called from a thread of the pool the jobs run on.
  std::optional<std::string> finish();

 private:
  BackgroundSha256(Post post, std::size_t max_queued_bytes) : post_(std::move(post)), max_queued_(max_queued_bytes) {}
  void drain();
  static constexpr std::size_t kMaxSpares = 2;

  Post post_;
  const std::size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spares_;  // at most kMaxSpares
  std::size_t queued_bytes_ = 0;
  bool scheduled_ = false;  // a drain job is posted or running
  bool hashing_ = false;    // a drain job is inside `sha_` now
  bool closed_ = false;     // finished or given up: no drain touches `sha_` again
  Sha256 sha_;
};

}  // namespace wevi_apk::sha256
