#pragma once
// How a free-text detail of the security audit log is made safe to store.

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_zivara::e2ee {

inline constexpr std::size_t kSecurityAuditDetailChars = 260;

// The detail as it is stored: its first 260 characters (invalid UTF-8 replaced), then for
// each secret word in turn ("pin", "passcode", "password", "token", "secret"), matched in
// any letter case at its first occurrence that is followed by a value (see
// wevi_proto::diag::secret_value_start: "pin=", "pin: ", "\"pin\":", "pin%3D", "pin 1234"),
// everything from the value on replaced by "[REDACTED]"; last "bearer " with everything
// after it. The word and its separator stay, so the reader sees which kind of secret was
// removed. Pure; any thread; linear in the detail.
std::string scrub_security_audit_detail(std::string_view detail);

}  // namespace wevi_zivara::e2ee
