// The "error" event's vocabulary that both ends rely on, and the
// controller's rules for turning an "error" back into one failure text.
// (The head rule that picks a code from a failure text is
// request::refusal_code.)
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::event {

// Codes the controller acts on, and fixed messages of the host's own refusals.
namespace code {
inline constexpr std::string_view kBadRequest = "bad_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kE2eeRequired = "e2ee_required";
inline constexpr std::string_view kInvalidPinOrToken = "invalid_pin_or_token";
inline constexpr std::string_view kPinOrTokenRequired = "pin_or_token_required";
inline constexpr std::string_view kManualRejected = "manual_rejected";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kScopeDenied = "scope_denied";
inline constexpr std::string_view kHostScreenLocked = "HOST_SCREEN_LOCKED";
inline constexpr std::string_view kInternal = "internal";
}  // namespace code

namespace message {
inline constexpr std::string_view kBadRequestPrefix = "invalid RPC JSON: ";
inline constexpr std::string_view kNotAuthenticated = "authenticate via Hello before invoking WRP commands";
inline constexpr std::string_view kNoPendingHandshake = "no pending authentication handshake";
inline constexpr std::string_view kHelloNeedsE2ee =
    "WRP Hello requires an established X25519 end-to-end encrypted channel";
inline constexpr std::string_view kSubmitAuthNeedsE2ee = "SubmitAuth requires an established E2EE session";
inline constexpr std::string_view kCommandNeedsE2ee =
    "All WRP RPC commands require an established end-to-end encrypted WRP session";
inline constexpr std::string_view kHostScreenLocked =
    "HOST_SCREEN_LOCKED: verify system password or security code first";
inline constexpr std::string_view kSelfConnection = "不能远程连接本机自身（已自动拦截自连死循环）";
inline constexpr std::string_view kInvalidControllerSignature = "主控端设备 Ed25519 身份签名校验失败，已拦截可疑连接";
inline constexpr std::string_view kControlDisabled = "被控端未设置安全码或连接密码且不支持手动授权，已拒绝远控连接";
inline constexpr std::string_view kPinOrTokenRequired = "pin_or_token_required: 请输入被控端安全码或连接密码";
inline constexpr std::string_view kInvalidPinOrToken = "安全码或连接密码错误，请重新输入或在被控端点击同意";
inline constexpr std::string_view kTooManyPinFailures = "安全码或连接密码连续错误次数过多，连接已关闭";
inline constexpr std::string_view kManualRejected = "被控端已拒绝或超时未确认本次远控申请";
inline constexpr std::string_view kManualTimedOut = "被控端超时未确认本次远控申请";
inline constexpr std::string_view kKickedByHostUser = "被控端用户已主动断开本次远程连接";
inline constexpr std::string_view kSubmittedAgain = "已提交新的验证请求";
inline constexpr std::string_view kConnectionCancelled = "connection_cancelled: 已取消远控连接验证";
}  // namespace message

// The "bad_request" message for a request text the host could not read.
std::string bad_request_message(std::string_view fault_with_position);

// The failure of an operation answered by "error": the message alone when
// the code is empty or the message already begins with it, else
// "code: message". Nothing is trimmed.
std::string call_error_text(std::string_view code, std::string_view message);
// The failure of a handshake: code and message trimmed; the message alone
// when the code is empty or "unauthorized" or the message contains the code
// anywhere, else "code: message".
std::string handshake_error_text(std::string_view code, std::string_view message);
// A first reply to "hello" that says the credential was wrong or missing:
// the controller then forgets the reconnect ticket it holds for the host.
bool hello_error_forgets_ticket(std::string_view code, std::string_view message);
// While an admission is pending, a wrong PIN submitted by a user who can be
// told keeps the wait going; every other error ends it.
bool pending_error_keeps_waiting(std::string_view code, bool user_can_retry);

}  // namespace wevi_proto::event
