#pragma once
// The process-wide machinery through which the user interface reaches a
// connect that waits for the host's approval or a PIN: the registry of
// waiting connects, the commands sent to them and the notifier that shows
// the wait to the user.
#include <string.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/rt/oneshot.hpp"
#include "zivara/rt/queue.hpp"

namespace wevi_zivara::client {

namespace text {
inline constexpr std::string_view kRegistryBusy = "认证状态注册表繁忙";
inline constexpr std::string_view kNoPendingConnect = "当前远控连接验证已结束或超时，请重新发起连接";
inline constexpr std::string_view kChannelClosed = "远控连接验证通道已关闭，请重新连接";
inline constexpr std::string_view kNoAnswer = "验证响应超时，请重试";
inline constexpr std::string_view kConnectionGone = "远控连接已关闭";
inline constexpr std::string_view kEnterPin = "请输入安全码或连接密码";
}  // namespace text

using AuthReply = std::expected<void, std::string>;

// Overwrites a PIN or other secret text before its memory is given back.
inline void wipe_secret(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

struct PendingAuthCmd {
  struct Submit {
    std::string pin;
    bool trust_this_device = false;
    rt::OneshotSender<AuthReply> reply;
  };
  struct Cancel {};
  std::variant<Submit, Cancel> v;
};

struct AuthPendingNotice {
  std::string attempt_id;
  std::string host_id;
  std::string host_name;
  std::string request_id;
  std::uint16_t timeout_secs = 1;
  bool credential_accepted = false;
  bool manual_approval_active = false;
  // What the hello asked of the host's trust, which an approval applies: the prompt shows it.
  bool trust_this_device = false;
  // The wait is over (the session is up, or the connect failed or was cancelled): the
  // notifier is told once more, with this set, so that a prompt still showing it closes.
  bool ended = false;
  std::string to_json() const;
};

using AuthPendingNotifier = std::function<void(const AuthPendingNotice&)>;
void set_auth_pending_notifier(std::shared_ptr<const AuthPendingNotifier> notifier);
std::shared_ptr<const AuthPendingNotifier> auth_pending_notifier();

// Told, with how long the connect waits, when the host's person is asked to approve a
// connect: the process's own word to its user while it waits. Unlike a notifier it
// answers nothing, so a connect that has nobody to ask still fails at once.
using ApprovalWaitObserver = std::function<void(const AuthPendingNotice&, std::chrono::seconds wait)>;
void set_approval_wait_observer(std::shared_ptr<const ApprovalWaitObserver> observer);
std::shared_ptr<const ApprovalWaitObserver> approval_wait_observer();

// Removes its row when dropped.
class PendingAuthRegistrationGuard {
 public:
  explicit PendingAuthRegistrationGuard(std::uint64_t token) : token_(token) {}
  PendingAuthRegistrationGuard(const PendingAuthRegistrationGuard&) = delete;
  PendingAuthRegistrationGuard& operator=(const PendingAuthRegistrationGuard&) = delete;
  ~PendingAuthRegistrationGuard();

 private:
  std::uint64_t token_;
};

std::uint64_t register_pending_interactive_auth(std::string attempt_id, std::string host_id,
                                                rt::QueueSender<PendingAuthCmd> sender);
// Rows are matched by the exact attempt id when one is given, else by the
// exact host id; with neither, every row (cancel) or the only row (submit).
bool cancel_pending_auth(std::optional<std::string_view> attempt_id, std::optional<std::string_view> host_id);
asio::awaitable<AuthReply> submit_pending_auth(std::optional<std::string_view> attempt_id,
                                               std::optional<std::string_view> host_id, std::string pin,
                                               bool trust_this_device);
// The user interface's command: refuses a blank PIN, wipes its copy.
asio::awaitable<AuthReply> submit_pending_connect_auth(std::optional<std::string> attempt_id,
                                                       std::optional<std::string> host_id, std::string pin,
                                                       bool trust_this_device);
std::size_t pending_auth_rows();
// For tests of the token wrap.
void set_next_pending_auth_token(std::uint64_t next);
std::uint64_t peek_next_pending_auth_token();

}  // namespace wevi_zivara::client
