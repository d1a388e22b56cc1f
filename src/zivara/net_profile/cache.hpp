#pragma once
// The process-wide copy of the active dynamic network profile: loaded once
// from "dynamic_net_profile.json" in the data directory, replaced by newer
// profiles (from a host's "welcome", the cloud mesh and the cloud refresh),
// and pointed at other cloud addresses only by a signed endpoint directive.
//
// The cloud endpoint fields (`preferred_cloud_base_url`,
// `fallback_cloud_base_urls`) change only through a verified directive or
// the file read at start-up: a replacement keeps the current ones whatever
// it carries.
//
// One reader-writer lock guards the slot; it is held only to copy the
// profile and to produce its JSON text, never across file or network I/O.
// A poisoned lock is not an error: reads give the built-in default and
// writes are skipped (the directive reports "network profile lock poisoned").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/cloud/endpoint_directive.hpp"
#include "proto/policy/net_profile.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::net_profile {

using wevi_proto::policy::DynamicNetworkProfile;

// The file name inside the data directory.
inline constexpr std::string_view kProfileFileName = "dynamic_net_profile.json";

// The cloud's offline root authority key (64 hex digits), fixed at build
// time (CMake setting WEVI_CLOUD_AUTHORITY_PUBKEY_HEX): the only key under
// which endpoint directives are accepted.
std::string_view builtin_cloud_authority_pubkey_hex();

class NetworkProfileCache {
 public:
  // Starts with the default profile and no file. The authority key and the
  // clock that dates directives are parameters for tests.
  explicit NetworkProfileCache(std::string authority_pubkey_hex = std::string(builtin_cloud_authority_pubkey_hex()),
                               const rt::Clock& clock = rt::system_clock());

  // Reads "<data_dir>/dynamic_net_profile.json" (missing or unreadable
  // files are ignored), sanitises it and takes it when its revision is at
  // least the current one; endpoints come from the file as they stand. From
  // now on every change rewrites that file. Writes nothing itself.
  DynamicNetworkProfile init(const std::filesystem::path& data_dir);

  DynamicNetworkProfile active() const;

  // Sanitises `profile`, empties its endpoint fields and takes it when
  // `force` is set or its revision is at least the current one, keeping the
  // current endpoints. Returns the profile active afterwards (the current
  // one when refused).
  DynamicNetworkProfile apply(DynamicNetworkProfile profile, bool force);

  // Verifies the directive under the authority key at the clock's time and
  // then stores its primary address (trimmed, trailing '/' removed, even when
  // empty) and its first six non-empty fallbacks, and raises the revision by
  // one (saturating). Verification errors are returned unchanged and leave
  // the profile alone.
  std::expected<DynamicNetworkProfile, std::string> apply_directive(
      const wevi_proto::cloud::SignedCloudEndpointDirective& directive, bool allow_loopback_http);

  // GET <base>/v1/public/network-profile (see cloud_fetch.hpp) and a forced
  // replacement with the answer. A failure leaves the cache unchanged.
  asio::awaitable<std::expected<DynamicNetworkProfile, std::string>> refresh_from_cloud(std::string base_url);

  // The same refresh as one job of the blocking pool, its result dropped:
  // for a front end that starts it and goes on. It counts as running from
  // this call on. The cache must outlive the job (the process's one does).
  void start_refresh_from_cloud(std::string base_url);

  // Waits, on the caller's executor, until no refresh of this cache is
  // running, for at most `limit`; at once when none is. A connect made just
  // after start-up thereby uses the profile its cloud hands out (its STUN
  // servers) rather than the one it started with.
  asio::awaitable<void> await_running_refreshes(std::chrono::milliseconds limit) const;

 private:
  struct Slot {
    DynamicNetworkProfile profile;
    std::optional<std::filesystem::path> persist_path;
    std::uint64_t generation = 0;  // counts changes, orders file writes
  };
  // A file write produced under the lock, done after it is released.
  struct PendingWrite {
    std::filesystem::path path;
    std::string text;
    std::uint64_t generation;
  };
  static std::optional<PendingWrite> pending_write(Slot& slot);
  void persist(const PendingWrite& w);

  std::string authority_pubkey_hex_;
  const rt::Clock& clock_;
  rt::SharedGuarded<Slot> slot_{"network profile lock"};
  // Serialises file writes so that the file ends up with the latest change
  // (never held together with the slot's lock).
  std::mutex persist_mutex_;
  std::uint64_t persisted_generation_ = 0;
  std::atomic<int> running_refreshes_{0};
};

// The process's one cache, created on first use and never destroyed, and
// its operations.
NetworkProfileCache& process_network_profile_cache();
DynamicNetworkProfile init_network_profile_cache(const std::filesystem::path& data_dir);
DynamicNetworkProfile active_network_profile();
DynamicNetworkProfile apply_network_profile(DynamicNetworkProfile profile, bool force);
std::expected<DynamicNetworkProfile, std::string> apply_verified_endpoint_directive(
    const wevi_proto::cloud::SignedCloudEndpointDirective& directive, bool allow_loopback_http);
asio::awaitable<std::expected<DynamicNetworkProfile, std::string>> refresh_network_profile_from_cloud(
    std::string base_url);
void start_network_profile_refresh(std::string base_url);
asio::awaitable<void> await_network_profile_refreshes(std::chrono::milliseconds limit);

}  // namespace wevi_zivara::net_profile
