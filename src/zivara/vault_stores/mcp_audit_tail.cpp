#include "zivara/vault_stores/mcp_audit_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::vault {

namespace fs = std::filesystem;

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `count` bytes from `offset`; false on a read error.
bool read_window(int fd, off_t offset, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out.data() + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

bool is_blank(std::string_view line) { return wevi_proto::unicode::trim_white_space(line).empty(); }

nlohmann::json entry_of(std::string_view line) {
  if (auto value = wevi_proto::json::read_text<nlohmann::json>(line)) return std::move(*value);
  return nlohmann::json{{"raw", std::string(line)}};
}

}  // namespace

std::vector<nlohmann::json> read_mcp_audit_tail(const fs::path& data_dir, std::size_t limit) {
  std::vector<nlohmann::json> entries;
  if (data_dir.empty()) return entries;
  limit = std::clamp<std::size_t>(limit, 1, kMcpAuditTailMaxEntries);

  const FdCloser file{::open((data_dir / kMcpAuditFileName).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return entries;
  struct stat st{};
  if (::fstat(file.fd, &st) != 0 || st.st_size <= 0) return entries;
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool windowed = size > kMcpAuditTailBytes;
  std::string bytes;
  if (!read_window(file.fd, windowed ? static_cast<off_t>(size - kMcpAuditTailBytes) : 0, kMcpAuditTailBytes, bytes)) {
    return entries;
  }
  std::string_view window = bytes;
  if (windowed) {
    const std::size_t nl = window.find('\n');
    if (nl == std::string_view::npos) return entries;
    window.remove_prefix(nl + 1);
  }
  const std::string text = wevi_proto::unicode::from_utf8_lossy(window);

  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_blank(line)) lines.push_back(line);
    start = nl + 1;
  }
  const std::size_t take = std::min(limit, lines.size());
  for (std::size_t i = 0; i < take; ++i) entries.push_back(entry_of(lines[lines.size() - 1 - i]));
  return entries;
}

}  // namespace wevi_zivara::vault
