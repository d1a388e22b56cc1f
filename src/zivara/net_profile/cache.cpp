#include "zivara/net_profile/cache.hpp"

#include <limits>
#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zivara/net_profile/cloud_fetch.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

#ifndef WEVI_CLOUD_AUTHORITY_PUBKEY_HEX
#error "WEVI_CLOUD_AUTHORITY_PUBKEY_HEX is set by the build"
#endif

namespace wevi_zivara::net_profile {

namespace {

constexpr std::size_t kMaxDirectiveFallbacks = 6;
// How often a wait for the running refreshes looks again: a fetch takes
// tens of milliseconds at least, so finer steps gain nothing.
constexpr std::chrono::milliseconds kRefreshWaitStep{5};

// Counts one refresh as running for its own lifetime.
class RunningMark {
 public:
  explicit RunningMark(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~RunningMark() { count_.fetch_sub(1); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

std::string_view builtin_cloud_authority_pubkey_hex() { return WEVI_CLOUD_AUTHORITY_PUBKEY_HEX; }

NetworkProfileCache::NetworkProfileCache(std::string authority_pubkey_hex, const rt::Clock& clock)
    : authority_pubkey_hex_(std::move(authority_pubkey_hex)), clock_(clock) {}

DynamicNetworkProfile NetworkProfileCache::init(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kProfileFileName;
  std::optional<DynamicNetworkProfile> loaded;
  if (auto text = vault::read_whole_text(path)) {
    if (auto parsed = DynamicNetworkProfile::deserialize_json(*text)) loaded = parsed->sanitized();
  }
  auto active = slot_.with([&](Slot& s) {
    s.persist_path = path;
    if (loaded && loaded->revision >= s.profile.revision) s.profile = std::move(*loaded);
    return s.profile;
  });
  return active ? std::move(*active) : DynamicNetworkProfile{};
}

DynamicNetworkProfile NetworkProfileCache::active() const {
  auto copy = slot_.read([](const Slot& s) { return s.profile; });
  return copy ? std::move(*copy) : DynamicNetworkProfile{};
}

std::optional<NetworkProfileCache::PendingWrite> NetworkProfileCache::pending_write(Slot& slot) {
  if (!slot.persist_path) return std::nullopt;
  PendingWrite w{*slot.persist_path, {}, ++slot.generation};
  try {
    w.text = slot.profile.serialize_json_pretty();
  } catch (...) {
    return std::nullopt;  // the memory copy stands; the file stays as it was
  }
  return w;
}

void NetworkProfileCache::persist(const PendingWrite& w) {
  std::lock_guard lock(persist_mutex_);
  // A later change got here first: its text is the one the file must keep.
  if (w.generation <= persisted_generation_) return;
  persisted_generation_ = w.generation;
  // Failures leave the previous file whole; the memory copy is what counts.
  (void)vault::atomic_write_bytes(w.path, vault::as_bytes(w.text));
}

DynamicNetworkProfile NetworkProfileCache::apply(DynamicNetworkProfile profile, bool force) {
  DynamicNetworkProfile incoming = profile.sanitized();
  incoming.preferred_cloud_base_url.reset();
  incoming.fallback_cloud_base_urls.clear();
  std::optional<PendingWrite> write;
  auto active = slot_.with([&](Slot& s) {
    if (force || incoming.revision >= s.profile.revision) {
      auto preferred = std::move(s.profile.preferred_cloud_base_url);
      auto fallbacks = std::move(s.profile.fallback_cloud_base_urls);
      s.profile = incoming;
      s.profile.preferred_cloud_base_url = std::move(preferred);
      s.profile.fallback_cloud_base_urls = std::move(fallbacks);
      write = pending_write(s);
    }
    return s.profile;
  });
  if (!active) return incoming;
  if (write) persist(*write);
  return std::move(*active);
}

std::expected<DynamicNetworkProfile, std::string> NetworkProfileCache::apply_directive(
    const wevi_proto::cloud::SignedCloudEndpointDirective& directive, bool allow_loopback_http) {
  if (auto verified =
          directive.verify_with_authority_pubkey(authority_pubkey_hex_, clock_.unix_millis(), allow_loopback_http);
      !verified) {
    return std::unexpected(verified.error());
  }
  std::vector<std::string> fallbacks;
  for (const std::string& url : directive.fallback_cloud_base_urls) {
    if (fallbacks.size() == kMaxDirectiveFallbacks) break;
    std::string n = wevi_proto::policy::normalize_cloud_base_url(url);
    if (!n.empty()) fallbacks.push_back(std::move(n));
  }
  std::string primary = wevi_proto::policy::normalize_cloud_base_url(directive.primary_cloud_base_url);
  std::optional<PendingWrite> write;
  auto active = slot_.with([&](Slot& s) {
    s.profile.preferred_cloud_base_url = std::move(primary);
    s.profile.fallback_cloud_base_urls = std::move(fallbacks);
    if (s.profile.revision != std::numeric_limits<std::uint64_t>::max()) ++s.profile.revision;
    write = pending_write(s);
    return s.profile;
  });
  if (!active) return std::unexpected(active.error());
  if (write) persist(*write);
  return std::move(*active);
}

asio::awaitable<std::expected<DynamicNetworkProfile, std::string>> NetworkProfileCache::refresh_from_cloud(
    std::string base_url) {
  const RunningMark running(running_refreshes_);
  // Named locals, not temporaries inside the co_await expression: g++ 12
  // destroys lambda temporaries there twice.
  auto job = [base = std::move(base_url)] { return fetch_network_profile(base); };
  auto fetch = rt::run_blocking(rt::default_blocking_pool(), std::move(job));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected("network profile fetch failed: cancelled");
  if (!*fetched) co_return std::unexpected(std::move(fetched->error()));
  co_return apply(std::move(**fetched), true);
}

void NetworkProfileCache::start_refresh_from_cloud(std::string base_url) {
  auto running = std::make_shared<RunningMark>(running_refreshes_);
  asio::post(rt::default_blocking_pool().executor(), [this, running, base = std::move(base_url)] {
    if (auto fetched = fetch_network_profile(base)) (void)apply(std::move(*fetched), true);
  });
}

asio::awaitable<void> NetworkProfileCache::await_running_refreshes(std::chrono::milliseconds limit) const {
  asio::steady_timer step(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running_refreshes_.load() > 0 && std::chrono::steady_clock::now() < until) {
    step.expires_after(kRefreshWaitStep);
    co_await step.async_wait(asio::use_awaitable);
  }
}

NetworkProfileCache& process_network_profile_cache() {
  static NetworkProfileCache* cache = new NetworkProfileCache();  // never destroyed
  return *cache;
}

DynamicNetworkProfile init_network_profile_cache(const std::filesystem::path& data_dir) {
  return process_network_profile_cache().init(data_dir);
}

DynamicNetworkProfile active_network_profile() { return process_network_profile_cache().active(); }

DynamicNetworkProfile apply_network_profile(DynamicNetworkProfile profile, bool force) {
  return process_network_profile_cache().apply(std::move(profile), force);
}

std::expected<DynamicNetworkProfile, std::string> apply_verified_endpoint_directive(
    const wevi_proto::cloud::SignedCloudEndpointDirective& directive, bool allow_loopback_http) {
  return process_network_profile_cache().apply_directive(directive, allow_loopback_http);
}

asio::awaitable<std::expected<DynamicNetworkProfile, std::string>> refresh_network_profile_from_cloud(
    std::string base_url) {
  return process_network_profile_cache().refresh_from_cloud(std::move(base_url));
}

void start_network_profile_refresh(std::string base_url) {
  process_network_profile_cache().start_refresh_from_cloud(std::move(base_url));
}

asio::awaitable<void> await_network_profile_refreshes(std::chrono::milliseconds limit) {
  return process_network_profile_cache().await_running_refreshes(limit);
}

}  // namespace wevi_zivara::net_profile
