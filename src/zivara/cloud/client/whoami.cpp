// The public address under which the cloud sees this client, answered at once from a
// process-wide cache that a background refresh fills, one refresh in flight per base.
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
  auto hit = cache().read([&](const std::optional<Entry>& e) -> std::optional<std::string> {
    if (e && e->base_url == base && clock.now() - e->fetched < kFresh) return e->address;
    return std::nullopt;
  });
  return hit ? std::move(*hit) : std::nullopt;
}

}  // namespace

void clear_whoami_cache() {
  (void)cache().with([](std::optional<Entry>& e) { e.reset(); });
}

std::optional<std::string> CloudClient::cached_whoami_nonblocking() const {
  const rt::Clock& clock = *options_.clock;
  struct Seen {
    std::string address;
    bool fresh;
  };
  auto seen = cache().read([&](const std::optional<Entry>& e) -> std::optional<Seen> {
    if (!e || e->base_url != base_url_) return std::nullopt;
    return Seen{e->address, clock.now() - e->fetched < kFresh};
  });
  std::optional<Seen> hit = seen ? std::move(*seen) : std::nullopt;
  if (hit && hit->fresh) return std::move(hit->address);
  auto started = in_flight().with([this](std::set<std::string>& s) { return s.insert(base_url_).second; });
  if (started && *started) spawn_detached("wevi-whoami-refresh", refresh(clone(), InFlight(base_url_)));
  if (hit) return std::move(hit->address);
  return std::nullopt;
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
  (void)cache().with([&](std::optional<Entry>& e) { e = Entry{base_url_, address, now}; });
  co_return address;
}

}  // namespace wevi_zivara::cloud
