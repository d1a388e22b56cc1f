/*
 * Decides whether a controller may use a session. A hello passes a fixed series of checks and ends
 * in one of three ways: the session is admitted, refused, or left with a pending login in
 * pending_auth. A pending login is finished later by a submitted code, by the host user's answer
 * or by its timeout, and each of these paths first takes it out of the session or drops it.
 * Admission marks the session authenticated before the welcome is built, and the encrypted channel
 * must be ready by then because the welcome uses its transcript. Code attempts are reserved with
 * the guard first and then settled as released or failed.
 */
#include "zivara/server/auth.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "proto/request/host_rules.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/e2ee/handshake.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/server/welcome.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::server {

namespace {

using wevi_proto::WrpRpcMessage;
using wevi_proto::unicode::trim_white_space;
using Error = wevi_proto::event::Error;

constexpr std::string_view kPinRequired = "pin_or_token_required: 请输入被控端安全码或连接密码";

// close_after separates final refusals from those after which the controller may try again on the
// same connection.
RpcOutcome refuse(std::string code, std::string message, bool close_after) {
  RpcOutcome o;
  o.replies.emplace_back(Error{std::move(code), std::move(message)});
  o.close_after = close_after;
  return o;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The prefix is itself 8 characters long, so "private:" with nothing after it already counts.
bool is_private_account(std::string_view id) { return id.size() >= 8 && id.starts_with("private:"); }

// The view points into the caller's string, which must outlive it; do not pass a temporary whose
// result is kept.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

std::uint64_t unix_millis(const rt::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
}

// The single place where a session becomes authenticated. An empty key means the controller proved
// no device identity. The names are normalized before they are stored, and the failure count
// starts again from zero.
void admit(HostSession& s, std::optional<std::string> key, std::string_view name, std::string_view platform) {
  s.authenticated = true;
  s.controller_pubkey_hex = std::move(key);
  s.client_name = wevi_proto::request::host_client_name(name);
  s.client_platform = wevi_proto::request::host_client_platform(platform);
  s.pin_failures = 0;
}

// Stops at 255, because a wrap to 0 would let the three-failure limit start over.
void count_pin_failure(HostSession& s) {
  if (s.pin_failures != 255) ++s.pin_failures;
}

// The enrolment rule: only with a verified key and when trust is wanted.
bool enroll_if_wanted(HostSession& s, const std::optional<std::string>& key, bool trust, std::string_view client_id,
                      std::string_view name, std::string_view platform) {
  // A failed enrolment only yields false: the login still goes through, and the welcome says that
  // the device is not trusted.
  if (!key || !trust) return false;
  return s.backend->enroll_trusted_controller(client_id, *key, name, platform).has_value();
}

// Dereferences the transcript and the clock, so callers check e2ee_ready first. An absent host
// signature is passed as a null pointer.
WrpRpcMessage welcome_for(HostSession& s, const std::optional<std::string>& account,
                          const std::optional<std::string>& key, bool trusted, bool ticket) {
  return build_welcome_message(*s.backend, *s.transcript, opt_view(account), opt_view(key), trusted, ticket, *s.clock,
                               s.host_signature ? &*s.host_signature : nullptr);
}

// Builds the text that tells the host's user who is asking. A known peer address comes first,
// otherwise the kind of relay; then the code derived from the transcript and, only for a verified
// key, its fingerprint. A keyless login through the cloud relay reads "cloud-relay [E2EE
// #<code>]".
std::string approval_label(const HostSession& s, bool private_or_self_hosted, const std::optional<std::string>& key) {
  std::string peer;
  if (s.peer_ip) {
    peer = s.peer_ip->to_string();
  } else {
    peer = private_or_self_hosted ? "self-hosted-relay" : "cloud-relay";
  }
  std::string key_part;
  if (key) key_part = " · Key " + e2ee::ed25519_pubkey_fingerprint(*key);
  return fmt::format("{} [E2EE #{}{}]", peer, e2ee::transcript_sas_code(*s.transcript), key_part);
}

std::string random_auth_request_id() {
  // The first 16 characters of a version-4 UUID in its hyphenated form:
  // 8 hex digits, '-', 4 hex digits, '-', the version digit and one more.
  auto hex = vault::random_uuid_hex();
  // Gives 21 characters: the 5 of the prefix, then 8, a hyphen, 4, a hyphen and 2.
  return "auth_" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 2);
}

}  // namespace

// Destroying a pending login withdraws its prompt, so dropping the pointer is enough to cancel. A
// path that has already received the user's answer must set done first, or it would cancel an
// answered request.
PendingHandshakeAuth::~PendingHandshakeAuth() {
  if (!done && !request_id.empty() && backend) backend->cancel_manual_approval(request_id);
  done = true;
}

// The order of the steps matters: the channel check precedes each use of the transcript, and the
// key must be verified before the lease, ticket and trust checks that rely on it.
RpcOutcome handle_hello(const wevi_proto::request::Hello& h, HostSession& s) {
  // A repeated hello is refused without closing and before any state is touched, so the running
  // session goes on.
  if (s.authenticated) return refuse("bad_request", "session already authenticated", false);
  auto& backend = *s.backend;
  // 1. Any earlier pending login is withdrawn first.
  s.release_pending_auth();
  // Before the trust check: a revocation from now on is one this login has not seen.
  s.revocations_at_hello = backend.controller_revocations();
  // 2.
  if (!s.e2ee_ready())
    return refuse("e2ee_required", "WRP Hello requires an established X25519 end-to-end encrypted channel", true);
  // 3.
  const auto identity = backend.host_identity();
  const auto client_id = trim_white_space(h.client_id);
  // An empty client id is not compared, so it can never match the host's own id.
  if (!client_id.empty() && client_id == identity.host_id)
    return refuse("self_connection_forbidden", "不能远程连接本机自身（已自动拦截自连死循环）", true);
  // 4.
  if (auto refusal = backend.check_connection_allowed()) return refuse(refusal->code, refusal->message, true);
  // 5.
  std::optional<std::string> key;
  {
    auto pub = h.controller_pubkey_hex ? trim_white_space(*h.controller_pubkey_hex) : std::string_view{};
    auto sig =
        h.controller_transcript_sig_hex ? trim_white_space(*h.controller_transcript_sig_hex) : std::string_view{};
    // The signature is optional: if either part is missing the login goes on without a key, which
    // rules out trust and enrolment. If both are present, a wrong signature ends the connection.
    if (!pub.empty() && !sig.empty()) {
      // The client id goes in as it was sent, not in its trimmed form.
      if (!e2ee::verify_controller_transcript_signature(pub, *s.transcript, h.client_id, sig)) {
        backend.on_security_event("auth_invalid_controller_sig", s.session_id, fmt::format("client={}", h.client_name));
        return refuse("invalid_controller_signature", "主控端设备 Ed25519 身份签名校验失败，已拦截可疑连接", true);
      }
      // Lower case gives the key one spelling for the lease comparison below and for the trust
      // store, whatever case the controller sent.
      key = lower_ascii(pub);
    }
  }
  // 6.
  bool private_flag = h.account_user_id && is_private_account(*h.account_user_id);
  // The host's bound account is consulted only when the hello's own account is not already
  // private.
  if (!private_flag) {
    auto bound = backend.bound_account_user_id();
    private_flag = bound && is_private_account(*bound);
  }
  const bool private_or_self_hosted = s.self_hosted_relay || private_flag;
  // 7.
  std::string_view binding = h.pin_channel_binding_hex ? trim_white_space(*h.pin_channel_binding_hex) : "";
  // Whether a proof came with the hello decides later between a pending login and an immediate
  // check.
  const bool binding_missing = binding.empty();
  // 8. A lease counts only for the key that signed this hello.
  std::optional<std::string> lease_account;
  if (h.account_lease && key) {
    if (auto authority = backend.trusted_cloud_authority_pubkey()) {
      const auto& lease = *h.account_lease;
      const bool own_key = lower_ascii(trim_white_space(lease.public_key_hex)) == *key;
      // The lease's account must match the one named in the hello, unless the hello names none or
      // names a private one.
      const bool account_ok =
          !h.account_user_id || *h.account_user_id == lease.user_id || is_private_account(*h.account_user_id);
      // A lease that fails any test is ignored, not refused: lease_account stays empty and the
      // login continues as if none had been sent.
      if (own_key && account_ok && lease.verify_with_authority_pubkey(*authority, unix_millis(*s.clock)))
        lease_account = lease.user_id;
    }
  }
  // A controller that says nothing about trust is taken to want it.
  const bool trust_wanted = h.trust_this_device.value_or(true);

  // 10. Admission without credentials only when the backend says so.
  const bool needs_verification =
      backend.requires_verification_for(opt_view(lease_account), private_or_self_hosted, s.link_lan);
  bool trusted_flag = false;
  if (!needs_verification) {
    // 11.
    trusted_flag = enroll_if_wanted(s, key, trust_wanted, h.client_id, h.client_name, h.client_platform);
  } else {
    // 10.1 - 10.3
    bool ticket_ok = verify_host_reconnect_ticket(identity.host_id, opt_view(lease_account), opt_view(key),
                                                  opt_view(h.reconnect_ticket), *s.transcript, *s.clock);
    // Second try without the account, so that a ticket made out to no account still counts when
    // the controller now brings a lease.
    if (!ticket_ok && lease_account)
      ticket_ok = verify_host_reconnect_ticket(identity.host_id, std::nullopt, opt_view(key),
                                               opt_view(h.reconnect_ticket), *s.transcript, *s.clock);
    bool admitted = false;
    // The trusted key is looked at before the ticket, because only it sets trusted_flag. Admission
    // by ticket alone neither enrols the device nor reports it as trusted.
    if (key && backend.verify_trusted_controller(*key)) {
      admitted = true;
      trusted_flag = true;
    } else if (ticket_ok) {
      admitted = true;
    }
    if (!admitted) {
      // 10.4
      const bool credentials = backend.has_credential_auth();
      // With no code or password set and no way to ask the user, nothing could ever admit this
      // controller, so the connection is closed.
      if (!credentials && !backend.allows_manual_approval()) {
        s.authenticated = false;
        backend.on_security_event("auth_zivara_control_disabled", s.session_id,
                                  fmt::format("client={} platform={}", h.client_name, h.client_platform));
        return refuse("zivara_control_disabled", "被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接", true);
      }
      // 10.5 Pending login.
      if (binding_missing) {
        s.authenticated = false;
        auto pending = std::make_unique<PendingHandshakeAuth>();
        if (backend.allows_manual_approval()) {
          // Without a limits object the slot is empty too, hence the extra test of s.limits below:
          // an empty slot means "over the cap" only when limits exist.
          auto slot = s.limits ? s.limits->take_prompt(bucket_key(s.peer_ip, opt_view(key))) : LimitSlot{};
          // Beyond the prompt caps the hello goes on as if the backend had declined.
          if (slot || !s.limits) {
            // The last argument is true only if there is a verified key to enrol, since trust
            // cannot be kept without one.
            auto ticket = backend.enqueue_manual_approval(h.client_id, h.client_name, h.client_platform,
                                                          approval_label(s, private_or_self_hosted, key),
                                                          trust_wanted && key.has_value());
            if (ticket) {
              pending->request_id = std::move(ticket->request_id);
              pending->decision.emplace(std::move(ticket->decision));
              pending->has_approval = true;
              // The slot moves into the pending login and so is held as long as the prompt is.
              pending->prompt_slot = std::move(slot);
            }
          }
        }
        if (!pending->has_approval) {
          // With no prompt and a controller that cannot be asked interactively, nothing could
          // complete a pending login. The refusal leaves the connection open for a hello that
          // carries the proof.
          if (!h.interactive_auth) return refuse("pin_or_token_required", std::string(kPinRequired), false);
          pending->request_id = random_auth_request_id();
        }
        pending->client_id = h.client_id;
        pending->client_name = h.client_name;
        pending->client_platform = h.client_platform;
        pending->lease_account = lease_account;
        pending->controller_key_hex = key;
        pending->deadline = s.clock->now() + kApprovalTimeout;
        pending->backend = s.backend;
        pending->trust_this_device = trust_wanted;
        // Built before pending is moved into the session two statements on, as it reads the
        // request id and the approval flag from it.
        wevi_proto::event::AuthPending ev{identity.host_id, identity.host_name,   pending->request_id, 30,
                                          credentials,      pending->has_approval};
        s.pending_auth = std::move(pending);
        RpcOutcome o;
        // A controller that is not interactive gets an empty outcome: it hears nothing until the
        // prompt is answered or expires.
        if (h.interactive_auth) o.replies.emplace_back(std::move(ev));
        return o;
      }
      // 10.6 / 10.7: lock check and count in one step, then the proof.
      auto reservation = s.guard->reserve_attempt(s.peer_ip, opt_view(key));
      if (!reservation.granted) {
        const auto n = reservation.lock.remaining_secs;
        backend.on_security_event("auth_brute_force_locked", s.session_id,
                                  fmt::format("client={} retry_after_s={}", h.client_name, n));
        return refuse(
            "rate_limited",
            fmt::format(
                "检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 {} 秒后重试；已信任配对设备不受影响）", n),
            true);
      }
      // The reservation has already counted this attempt, so it must be settled on both branches:
      // confirmed as a failure here, released after success.
      if (!backend.verify_pin_channel_bound(*s.transcript, binding)) {
        s.authenticated = false;
        count_pin_failure(s);
        auto rec = s.guard->confirm_failure(reservation);
        backend.on_security_event(
            "auth_pin_failed", s.session_id,
            fmt::format("client={} locked_s={}", h.client_name, rec.locked ? rec.remaining_secs : 0));
        // Two limits can close the connection: the guard's lock, which also affects later
        // connections, and the third failure on this session. With neither reached, as after a
        // first wrong code, the session stays open for another hello.
        if (rec.locked)
          return refuse("rate_limited",
                        fmt::format("安全码或连接密码错误次数过多，已触发防爆破保护锁定 {} 秒", rec.remaining_secs),
                        true);
        if (s.pin_failures >= 3) return refuse("rate_limited", "安全码或连接密码连续错误次数过多，连接已关闭", true);
        return refuse("invalid_pin_or_token", "安全码或连接密码错误", false);
      }
      s.guard->release(reservation);
      // 10.8
      s.guard->clear_bucket(s.peer_ip, opt_view(key));
      trusted_flag = enroll_if_wanted(s, key, trust_wanted, h.client_id, h.client_name, h.client_platform);
      backend.on_security_event("auth_pin_verified", s.session_id,
                                fmt::format("client={} enrolled={}", h.client_name, trusted_flag));
    }
  }
  // 12.
  admit(s, key, h.client_name, h.client_platform);
  RpcOutcome o;
  // trusted_flag reports what was actually enrolled, while trust_wanted decides about the
  // reconnect ticket; a device can get the latter without the former.
  o.replies.push_back(welcome_for(s, lease_account, key, trusted_flag, trust_wanted));
  return o;
}

// Completes a pending login with a code typed after the hello. Identity, lease and trust wish come
// from the pending record, as the message brings only the proof and an optional trust choice.
RpcOutcome handle_submit_auth(const wevi_proto::request::SubmitAuth& sub, HostSession& s) {
  // The user may have approved the prompt while the code was on its way, so a late submission is
  // acknowledged rather than refused.
  if (s.authenticated) {
    RpcOutcome o;
    o.replies.emplace_back(wevi_proto::event::ActionOk{"submit_auth", "already_authenticated"});
    return o;
  }
  if (!s.e2ee_ready()) return refuse("e2ee_required", "SubmitAuth requires an established E2EE session", true);
  if (!s.pending_auth) return refuse("unauthorized", "no pending authentication handshake", true);
  auto& backend = *s.backend;
  auto& p = *s.pending_auth;
  // A copy, since p refers to an object that is destroyed on several paths below while the key is
  // still needed.
  const auto key = p.controller_key_hex;
  auto reservation = s.guard->reserve_attempt(s.peer_ip, opt_view(key));
  if (!reservation.granted) {
    const auto n = reservation.lock.remaining_secs;
    // Copied out first: release_pending_auth ends the pending login that p refers to.
    const std::string name = p.client_name;
    s.release_pending_auth();
    backend.on_security_event("auth_brute_force_locked", s.session_id,
                              fmt::format("client={} retry_after_s={}", name, n));
    return refuse("rate_limited",
                  fmt::format("检测到多次错误安全密码尝试，新设备口令验证已保护锁定（请 {} 秒后重试）", n), true);
  }
  const auto binding = trim_white_space(sub.pin_channel_binding_hex);
  // An empty proof never reaches the backend but counts as a failed attempt like a wrong one.
  if (!binding.empty() && backend.verify_pin_channel_bound(*s.transcript, binding)) {
    s.guard->release(reservation);
    // From here p must not be used. The fields needed later are copied out before reset destroys
    // the object, and the prompt is gone from the host's screen side before enrolment and
    // admission begin.
    std::unique_ptr<PendingHandshakeAuth> taken = std::move(s.pending_auth);
    const std::string client_id = taken->client_id, name = taken->client_name, platform = taken->client_platform;
    const auto account = taken->lease_account;
    const bool hello_trust = taken->trust_this_device;
    taken.reset();  // withdraws the prompt
    s.guard->clear_bucket(s.peer_ip, opt_view(key));
    // The choice sent with the code overrides the one in the hello; without it the hello's choice
    // stands.
    const bool trust = sub.trust_this_device.value_or(hello_trust);
    const bool enrolled = enroll_if_wanted(s, key, trust, client_id, name, platform);
    backend.on_security_event("auth_pin_verified", s.session_id, fmt::format("client={} enrolled={}", name, enrolled));
    admit(s, key, name, platform);
    RpcOutcome o;
    o.replies.push_back(welcome_for(s, account, key, enrolled, trust));
    return o;
  }
  count_pin_failure(s);
  auto rec = s.guard->confirm_failure(reservation);
  backend.on_security_event("auth_pin_failed", s.session_id,
                            fmt::format("client={} locked_s={}", p.client_name, rec.locked ? rec.remaining_secs : 0));
  // After the first and second failure the pending login stays, so the user can still approve it
  // or another code can be sent. The third failure, or a lock by the guard, drops it and closes.
  if (rec.locked || s.pin_failures >= 3) {
    s.release_pending_auth();
    if (rec.locked)
      return refuse("rate_limited",
                    fmt::format("安全码或连接密码错误次数过多，已触发防爆破保护锁定 {} 秒", rec.remaining_secs), true);
    return refuse("invalid_pin_or_token", "安全码或连接密码连续错误次数过多，连接已关闭", true);
  }
  return refuse("invalid_pin_or_token", "安全码或连接密码错误，请重新输入或在被控端点击同意", false);
}

// Ends a pending login with the user's answer. No answer is treated as a denial, and with no
// pending login the outcome is empty, so a late or repeated call does nothing.
RpcOutcome finish_manual_approval(HostSession& s, std::optional<ApprovalAnswer> decision) {
  RpcOutcome o;
  if (!s.pending_auth) return o;
  std::unique_ptr<PendingHandshakeAuth> p = std::move(s.pending_auth);
  // Keeps the destructor from cancelling a prompt that has already been answered.
  p->done = true;
  auto& backend = *s.backend;
  const ApprovalAnswer answer = decision.value_or(ApprovalAnswer::Deny);
  if (answer != ApprovalAnswer::Deny) {
    // Without a ready channel no welcome can be built, so the session closes without a reply even
    // though the user agreed.
    if (!s.e2ee_ready()) {
      o.close_after = true;
      return o;
    }
    // Trust needs both sides: the controller asked for it and the user chose it.
    // A one-time Allow keeps nothing, not even a reconnect ticket.
    const bool trust = p->trust_this_device && answer == ApprovalAnswer::AllowAndTrust;
    const bool enrolled =
        enroll_if_wanted(s, p->controller_key_hex, trust, p->client_id, p->client_name, p->client_platform);
    backend.on_security_event("auth_manual_approved", s.session_id,
                              fmt::format("client={} enrolled={}", p->client_name, enrolled));
    admit(s, p->controller_key_hex, p->client_name, p->client_platform);
    // Unlike the other two login paths, the welcome goes into pending_welcome and the returned
    // outcome stays empty; whoever calls this must send it from there.
    s.pending_welcome = welcome_for(s, p->lease_account, p->controller_key_hex, enrolled, trust);
    return o;
  }
  backend.on_security_event("auth_manual_rejected", s.session_id, "client=" + p->client_name);
  o.replies.emplace_back(Error{"manual_rejected", "被控端已拒绝或超时未确认本次远控申请"});
  o.close_after = true;
  return o;
}

// Does not look at the deadline itself: the caller decides that time is up. A second call finds no
// pending login and does nothing.
RpcOutcome expire_pending_auth(HostSession& s) {
  RpcOutcome o;
  if (!s.pending_auth) return o;
  std::unique_ptr<PendingHandshakeAuth> p = std::move(s.pending_auth);
  // The name is needed for the event after reset has destroyed the record.
  const std::string name = p->client_name;
  p.reset();  // not done: withdraws the prompt
  s.backend->on_security_event("auth_manual_timeout", s.session_id, "client=" + name);
  o.replies.emplace_back(Error{"manual_rejected", "被控端超时未确认本次远控申请"});
  o.close_after = true;
  return o;
}

}  // namespace wevi_zivara::server
