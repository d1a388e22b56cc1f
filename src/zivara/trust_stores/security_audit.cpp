#include "zivara/trust_stores/security_audit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "proto/json/record.hpp"
#include "proto/private_file/private_file.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::e2ee {

namespace fs = std::filesystem;

namespace {

std::string clean_field(std::string_view text) {
  return wevi_proto::unicode::from_utf8_lossy(vault::trim_white_space(text));
}

int lock_exclusive(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether `path` still names the file open as `fd` (it was not moved aside meanwhile).
bool still_current(int fd, const fs::path& path, off_t& size) {
  struct stat open_st{};
  struct stat path_st{};
  if (::fstat(fd, &open_st) != 0) return false;
  size = open_st.st_size;
  if (::stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Opens the current log, locked, with room for the next line: a full log is moved aside by
// whoever holds its lock, and a waiter that then finds the name taken by a new file opens
// that one instead of moving it too. -1 when the log cannot be opened.
int open_current_log(const fs::path& path, const fs::path& rotated) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    // Never through a link or into another user's file (the rule for logs).
    auto opened = wevi_proto::private_file::open_private_file(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened) return -1;
    const int fd = opened->fd;
    off_t size = 0;
    // Without advisory locks on this file system the log is appended to unlocked.
    (void)lock_exclusive(fd);
    const bool current = still_current(fd, path, size);
    // Past the attempts the record is written wherever it lands: kept, if not in order.
    if (attempt == kAttempts) return fd;
    if (current && static_cast<std::uint64_t>(size) < kSecurityAuditRotateBytes) return fd;
    if (current) (void)std::rename(path.c_str(), rotated.c_str());
    ::close(fd);  // releases the lock
  }
}

}  // namespace

void append_security_audit_record(const fs::path& data_dir, std::string_view event, std::string_view session_id,
                                  std::optional<std::string_view> detail, const rt::Clock& clock) {
  SecurityAuditRecord record{
      .ts_ms = clock.unix_millis(),
      .event = clean_field(event),
      .session_id = clean_field(session_id),
      .detail = detail ? std::optional(scrub_security_audit_detail(*detail)) : std::nullopt,
  };
  std::string line = wevi_proto::json::write_text(record);
  line.push_back('\n');

  (void)vault::create_private_dirs(data_dir);
  const int fd = open_current_log(data_dir / kSecurityAuditFileName, data_dir / kSecurityAuditRotatedFileName);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::vector<SecurityAuditRecord> read_recent_security_audit_records(const fs::path& data_dir, std::size_t limit) {
  limit = std::clamp<std::size_t>(limit, 1, kSecurityAuditReadLimit);
  std::vector<SecurityAuditRecord> records;
  auto bytes = vault::read_whole_file(data_dir / kSecurityAuditFileName);
  if (!bytes) return records;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());

  std::size_t end = text.size();
  while (records.size() < limit && end > 0) {
    const std::size_t nl = text.rfind('\n', end - 1);
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    end = nl == std::string_view::npos ? 0 : nl;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = vault::trim_white_space(line);
    if (line.empty()) continue;
    if (auto record = wevi_proto::json::read_text<SecurityAuditRecord>(line)) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const SecurityAuditRecord& a, const SecurityAuditRecord& b) { return a.ts_ms > b.ts_ms; });
  return records;
}

}  // namespace wevi_zivara::e2ee
