#pragma once
// How a free-text detail of the security audit log is made safe to store.

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_zivara::e2ee {

inline constexpr std::size_t kSecurityAuditDetailChars = 260;

// The detail as it is stored: its first 260 characters (invalid UTF-8 replaced), then for
// each secret marker in turn ("pin=", "\"pin\":", "password=", "\"password\":", "token=",
// "\"token\":", "secret=", "\"secret\":", "bearer "), matched in any letter case at its
// first occurrence, everything after the marker replaced by "[REDACTED]". The marker
// itself stays, so the reader sees which kind of secret was removed. Pure; any thread.
std::string scrub_security_audit_detail(std::string_view detail);

}  // namespace wevi_zivara::e2ee
