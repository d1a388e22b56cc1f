#pragma once
// The idempotency store: per idempotency key, whether a call with that key runs or how it
// ended, so that a retried call replays its result instead of acting twice. In memory,
// 128 entries, a finished entry forgotten 5 minutes after its last change. Also the two
// tool lists that decide which calls count as changing the host.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::mcp_core {

enum class IdemDeliveryState { Acked, Delivered, NotDelivered, Indeterminate };

// "acked", "delivered", "not_delivered", "indeterminate".
std::string_view idem_state_json(IdemDeliveryState s);
// "Acked", "Delivered", "NotDelivered", "Indeterminate".
std::string_view idem_state_name(IdemDeliveryState s);

using ArgsDigest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kIdemCapacity = 128;
inline constexpr std::uint64_t kIdemRetentionMs = 300'000;
// A stored result larger than this as compact text is kept as an elided marker.
inline constexpr std::size_t kIdemStoredResultMaxBytes = 256 * 1024;

struct IdemEntry {
  std::string key;
  ArgsDigest digest{};
  bool in_flight = true;
  std::uint64_t claim = 0;  // while in flight
  IdemDeliveryState state = IdemDeliveryState::Indeterminate;
  bool dirty = false;
  nlohmann::json result;
  std::uint64_t changed_ms = 0;
};

class McpIdemStore;

// Held by a claimed call. Discarded unfinished (the call was abandoned) it finalises its
// claim as Indeterminate, dirty, with a null result.
class IdemClaimGuard {
 public:
  IdemClaimGuard(std::string key, McpIdemStore& store, std::uint64_t claim) noexcept
      : key_(std::move(key)), store_(&store), claim_(claim) {}
  IdemClaimGuard(IdemClaimGuard&& o) noexcept
      : key_(std::move(o.key_)), store_(o.store_), claim_(o.claim_), finished_(o.finished_) {
    o.finished_ = true;
  }
  IdemClaimGuard& operator=(IdemClaimGuard&&) = delete;
  ~IdemClaimGuard();

  // Marks the guard finished and finalises its claim.
  void finish(IdemDeliveryState state, bool dirty, nlohmann::json result);
  const std::string& key() const { return key_; }
  std::uint64_t claim() const { return claim_; }

 private:
  std::string key_;
  McpIdemStore* store_;
  std::uint64_t claim_;
  bool finished_ = false;
};

struct IdemClaimed {
  IdemClaimGuard guard;
};
struct IdemReplay {
  nlohmann::json result;
};
struct IdemConflict {};
struct IdemInFlight {};
struct IdemIndeterminate {
  bool dirty = false;
};
using IdemClaimOutcome = std::variant<IdemClaimed, IdemReplay, IdemConflict, IdemInFlight, IdemIndeterminate>;

class McpIdemStore {
 public:
  // Finalisations take their time from `clock`.
  explicit McpIdemStore(const rt::Clock& clock = rt::system_clock()) : clock_(clock) {}

  IdemClaimOutcome claim(std::string_view key, const ArgsDigest& digest, std::uint64_t now_ms);
  // Finishes the in-flight entry of `key` owned by `claim`; nothing when there is none.
  // The stored copy leaves out "image_base64" and "mime_type", and a copy still larger
  // than 256 KiB as compact text is stored as {"ok": true, "replayed_result_elided": true}.
  void finalize_claim(std::string_view key, std::uint64_t claim, IdemDeliveryState state, bool dirty,
                      nlohmann::json result);
  // Forgets every entry (sign-out).
  void clear();
  std::size_t size() const;

 private:
  const rt::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<IdemEntry> entries_;
  std::atomic<std::uint64_t> claims_{0};
};

// The copy of `value` with members in byte order, without "idem_key" at depth 0.
nlohmann::json canonicalize_json_without_idem_at_depth(const nlohmann::json& value, std::size_t depth);
// SHA-256 of the tool name, ":" and the compact text of the canonical arguments. The text
// is hashed while it is written; nothing is copied.
ArgsDigest compute_canonical_args_digest(std::string_view tool, const nlohmann::json& args);

bool is_mutating_mcp_tool(std::string_view name);
bool is_sensitive_or_mutating_mcp_tool(std::string_view name);

}  // namespace wevi_zivara::mcp_core
