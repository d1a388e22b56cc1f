#include "zivara/client/pending_auth.hpp"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::client {
namespace {

struct Row {
  std::string attempt_id;
  std::string host_id;
  rt::QueueSender<PendingAuthCmd> sender;
  std::uint64_t token;
};
struct Registry {
  std::vector<Row> rows;
  std::uint64_t next_token = 1;
  void sweep() {
    std::erase_if(rows, [](const Row& r) { return r.sender.is_closed(); });
  }
};

rt::Guarded<Registry>& registry() {
  static rt::Guarded<Registry> r("pending auth registry");
  return r;
}
rt::SharedGuarded<std::shared_ptr<const AuthPendingNotifier>>& notifier_slot() {
  static rt::SharedGuarded<std::shared_ptr<const AuthPendingNotifier>> n("auth pending notifier");
  return n;
}

rt::SharedGuarded<std::shared_ptr<const ApprovalWaitObserver>>& observer_slot() {
  static rt::SharedGuarded<std::shared_ptr<const ApprovalWaitObserver>> o("approval wait observer");
  return o;
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  auto t = wevi_proto::unicode::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::string AuthPendingNotice::to_json() const {
  nlohmann::ordered_json j;
  j["attempt_id"] = attempt_id;
  j["host_id"] = host_id;
  j["host_name"] = host_name;
  j["request_id"] = request_id;
  j["timeout_secs"] = timeout_secs;
  j["credential_accepted"] = credential_accepted;
  j["manual_approval_active"] = manual_approval_active;
  j["trust_this_device"] = trust_this_device;
  j["ended"] = ended;
  return j.dump();
}

void set_auth_pending_notifier(std::shared_ptr<const AuthPendingNotifier> notifier) {
  (void)notifier_slot().with([&](auto& slot) { slot = std::move(notifier); });
}
std::shared_ptr<const AuthPendingNotifier> auth_pending_notifier() {
  return notifier_slot().read([](const auto& slot) { return slot; }).value_or(nullptr);
}

void set_approval_wait_observer(std::shared_ptr<const ApprovalWaitObserver> observer) {
  (void)observer_slot().with([&](auto& slot) { slot = std::move(observer); });
}
std::shared_ptr<const ApprovalWaitObserver> approval_wait_observer() {
  return observer_slot().read([](const auto& slot) { return slot; }).value_or(nullptr);
}

PendingAuthRegistrationGuard::~PendingAuthRegistrationGuard() {
  (void)registry().with(
      [&](Registry& r) { std::erase_if(r.rows, [&](const Row& row) { return row.token == token_; }); });
}

std::uint64_t register_pending_interactive_auth(std::string attempt_id, std::string host_id,
                                                rt::QueueSender<PendingAuthCmd> sender) {
  return registry()
      .with([&](Registry& r) {
        r.sweep();
        const std::uint64_t token = r.next_token;
        r.next_token = token == UINT64_MAX ? 1 : token + 1;
        r.rows.push_back(Row{std::move(attempt_id), std::move(host_id), std::move(sender), token});
        return token;
      })
      .value_or(0);
}

bool cancel_pending_auth(std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id) {
  attempt_id = non_blank(attempt_id);
  host_id = non_blank(host_id);
  return registry()
      .with([&](Registry& r) {
        r.sweep();
        bool any = false;
        std::erase_if(r.rows, [&](Row& row) {
          const bool match = attempt_id ? row.attempt_id == *attempt_id : host_id ? row.host_id == *host_id : true;
          if (!match) return false;
          row.sender.push(PendingAuthCmd{PendingAuthCmd::Cancel{}});
          any = true;
          return true;
        });
        return any;
      })
      .value_or(false);
}

asio::awaitable<AuthReply> submit_pending_auth(std::optional<std::string_view> attempt_id,
                                               std::optional<std::string_view> host_id, std::string pin,
                                               bool trust_this_device) {
  attempt_id = non_blank(attempt_id);
  host_id = non_blank(host_id);
  std::optional<rt::QueueSender<PendingAuthCmd>> sender;
  auto found = registry().with([&](Registry& r) {
    r.sweep();
    const Row* pick = nullptr;
    if (attempt_id)
      for (const auto& row : r.rows)
        if (row.attempt_id == *attempt_id) pick = &row;
    if (!pick && host_id)
      for (const auto& row : r.rows)
        if (row.host_id == *host_id) pick = &row;
    if (!pick && !attempt_id && !host_id && r.rows.size() == 1) pick = &r.rows.front();
    if (pick) sender.emplace(pick->sender);
  });
  if (!found) {
    wipe_secret(pin);
    co_return AuthReply(std::unexpect, text::kRegistryBusy);
  }
  if (!sender) {
    wipe_secret(pin);
    co_return AuthReply(std::unexpect, text::kNoPendingConnect);
  }
  auto [tx, rx] = rt::make_oneshot<AuthReply>(co_await asio::this_coro::executor);
  if (!sender->push(PendingAuthCmd{PendingAuthCmd::Submit{std::move(pin), trust_this_device, std::move(tx)}}))
    co_return AuthReply(std::unexpect, text::kChannelClosed);
  auto got = co_await rt::with_timeout(rx.receive(), std::chrono::seconds(12));
  if (!got) co_return AuthReply(std::unexpect, text::kNoAnswer);
  if (!*got) co_return AuthReply(std::unexpect, text::kConnectionGone);
  co_return std::move(**got);
}

asio::awaitable<AuthReply> submit_pending_connect_auth(std::optional<std::string> attempt_id,
                                                       std::optional<std::string> host_id, std::string pin,
                                                       bool trust_this_device) {
  std::string trimmed(wevi_proto::unicode::trim_white_space(pin));
  wipe_secret(pin);
  if (trimmed.empty()) co_return AuthReply(std::unexpect, text::kEnterPin);
  std::optional<std::string_view> a, h;
  if (attempt_id) a = *attempt_id;
  if (host_id) h = *host_id;
  // The by-value PIN stays out of the co_await expression (g++ 12 may destroy it twice there).
  auto op = submit_pending_auth(a, h, std::move(trimmed), trust_this_device);
  co_return co_await std::move(op);
}

std::size_t pending_auth_rows() {
  return registry().with([](Registry& r) { return r.rows.size(); }).value_or(0);
}
void set_next_pending_auth_token(std::uint64_t next) {
  (void)registry().with([&](Registry& r) { r.next_token = next; });
}
std::uint64_t peek_next_pending_auth_token() {
  return registry().with([](Registry& r) { return r.next_token; }).value_or(0);
}

}  // namespace wevi_zivara::client
