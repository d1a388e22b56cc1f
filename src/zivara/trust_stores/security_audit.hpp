#pragma once
// The host's security audit log: an append-only file of JSON lines,
// "security_audit.jsonl" in the data directory, one compact SecurityAuditRecord per line.
// Once it has reached 2,097,152 bytes the next append first moves it to
// "security_audit.jsonl.1" (one previous generation is kept). Details are cut to 260
// characters and scrubbed of anything that looks like a credential before they reach
// the disk.
//
// Appenders in several threads or processes coordinate through an advisory lock on the
// open log file: records never overwrite each other, and two appenders that both find the
// file full rotate it once, so no generation is lost. Blocks the calling thread for file
// I/O.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/target/trust_records.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/vault_stores/audit_scrub.hpp"

namespace wevi_zivara::e2ee {

using wevi_proto::SecurityAuditRecord;

inline constexpr std::string_view kSecurityAuditFileName = "security_audit.jsonl";
inline constexpr std::string_view kSecurityAuditRotatedFileName = "security_audit.jsonl.1";
inline constexpr std::uint64_t kSecurityAuditRotateBytes = 2'097'152;
inline constexpr std::size_t kSecurityAuditReadLimit = 500;

// Appends one record: time from `clock` (0 before 1970), trimmed event name and session
// id, scrubbed detail (the member is left out without one). Creates the data directory
// and the log (mode 0600, an existing one of ours closed to others; never appended through
// a symbolic link or to another user's file). Never reports a failure: the
// caller's own operation goes on.
void append_security_audit_record(const std::filesystem::path& data_dir, std::string_view event,
                                  std::string_view session_id, std::optional<std::string_view> detail,
                                  const rt::Clock& clock = rt::system_clock());

// The newest records of the current log (the rotated one is not read), at most `limit`
// of them (0 counts as 1, at most 500), sorted by "ts_ms", newest first. Lines that do
// not read as a record are skipped; an unreadable log gives an empty list.
std::vector<SecurityAuditRecord> read_recent_security_audit_records(const std::filesystem::path& data_dir,
                                                                    std::size_t limit);

}  // namespace wevi_zivara::e2ee
