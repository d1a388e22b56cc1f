// The public address under which the cloud sees this client, answered at once from a
// process-wide cache that a background refresh fills, one refresh in flight per base.
#include <atomic>
#include <optional>
#include <set>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/cloud/client/reply_records.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara::cloud {

namespace {

constexpr std::chrono::seconds kFresh{300};

struct Entry {
  std::string base_url;
  std::string address;
  rt::MonoTime fetched;
};

rt::SharedGuarded<std::optional<Entry>>& cache() {
  static auto* slot = new rt::SharedGuarded<std::optional<Entry>>("public address cache");
  return *slot;
}

// Bumped after every change of the cache: a thread keeps its own copy of the entry
// and takes the lock again only when the cache changed, so that the many callers
// of the address share no written memory (a reader-writer lock's count is written
// by every reader).
std::atomic<std::uint64_t> g_generation{1};

struct ThreadView {
  std::uint64_t generation = 0;
  std::optional<Entry> entry;
};

// The entry as this thread last saw it, fetched again when the cache changed since.
// A lock left unusable reads as no entry.
const std::optional<Entry>& current_entry() {
  thread_local ThreadView view;
  const auto generation = g_generation.load(std::memory_order_acquire);
  if (view.generation != generation) {
    auto copy = cache().read([](const std::optional<Entry>& e) { return e; });
    view.entry = copy ? std::move(*copy) : std::nullopt;
    view.generation = generation;
  }
  return view.entry;
}

template <class F>
void change_cache(F&& f) {
  (void)cache().with(std::forward<F>(f));
  g_generation.fetch_add(1, std::memory_order_release);
}

// Base addresses whose refresh is running.
rt::Guarded<std::set<std::string>>& in_flight() {
  static auto* slot = new rt::Guarded<std::set<std::string>>("public address refreshes");
  return *slot;
}

// Ends a base's refresh when the refresh's frame goes, also when it never ran.
struct InFlight {
  explicit InFlight(std::string base) : base(std::move(base)) {}
  InFlight(InFlight&& o) noexcept : base(std::move(o.base)), owner(std::exchange(o.owner, false)) {}
  InFlight(const InFlight&) = delete;
  ~InFlight() {
    if (owner) (void)in_flight().with([this](std::set<std::string>& s) { s.erase(base); });
  }
  std::string base;
  bool owner = true;
};

asio::awaitable<void> refresh(CloudClient client, InFlight) { (void)co_await client.whoami(); }

std::optional<std::string> fresh_for(const std::string& base, const rt::Clock& clock) {
  const auto& e = current_entry();
  if (e && e->base_url == base && clock.now() - e->fetched < kFresh) return e->address;
  return std::nullopt;
}

}  // namespace

void clear_whoami_cache() {
  change_cache([](std::optional<Entry>& e) { e.reset(); });
}

std::optional<std::string> CloudClient::cached_whoami_nonblocking() const {
  const auto& e = current_entry();
  const bool ours = e && e->base_url == base_url_;
  if (ours && options_.clock->now() - e->fetched < kFresh) return e->address;
  std::optional<std::string> stale;
  if (ours) stale = e->address;
  auto started = in_flight().with([this](std::set<std::string>& s) { return s.insert(base_url_).second; });
  if (started && *started) spawn_detached("wevi-whoami-refresh", refresh(clone(), InFlight(base_url_)));
  return stale;
}

asio::awaitable<std::expected<std::string, std::string>> CloudClient::whoami() const {
  if (auto fresh = fresh_for(base_url_, *options_.clock)) co_return std::move(*fresh);
  const std::string url = base_url_ + "/v1/rendezvous/whoami";
  auto attempt = [&url](std::chrono::milliseconds limit) {
    auto r = cloud_request("GET", url);
    if (r) r->timeout = limit;
    return r;
  };
  std::optional<HttpResponse> answer;
  if (auto first = attempt(options_.whoami_direct_timeout)) {
    auto reply = co_await direct_http_.send(std::move(*first));
    if (reply && reply->success()) answer = std::move(*reply);
  }
  if (!answer) {
    auto second = attempt(options_.whoami_shared_timeout);
    if (!second) co_return std::unexpected("whoami request failed: " + second.error().message);
    auto reply = co_await shared_http_.send(std::move(*second));
    if (!reply) co_return std::unexpected("whoami request failed: " + reply.error().message);
    if (!reply->success()) co_return std::unexpected("whoami status " + describe_status(reply->status));
    answer = std::move(*reply);
  }
  auto body = decode_body<wire::WhoAmIBody>(*answer, "invalid whoami JSON: ");
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string address(wevi_proto::unicode::trim_white_space(body->observed_ip));
  if (address.empty()) co_return std::unexpected("empty observed_ip");
  const auto now = options_.clock->now();
  change_cache([&](std::optional<Entry>& e) { e = Entry{base_url_, address, now}; });
  co_return address;
}

}  // namespace wevi_zivara::cloud
