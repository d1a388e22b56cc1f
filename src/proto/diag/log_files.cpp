#include "proto/diag/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "proto/private_file/private_file.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

namespace {

// By the rule for logs: a link, a non-regular file or another user's file in a
// segment's place is never read or written through. The log has no other place to say
// so, so the first refusal goes to standard error.
int open_segment(const std::filesystem::path& file, int flags) {
  auto opened = private_file::open_private_file(file, flags);
  if (opened) return opened->fd;
  static std::atomic<bool> told{false};
  if (opened.error().err != ENOENT && !told.exchange(true))
    std::fprintf(stderr, "diagnostic log not used: %s\n", opened.error().text.c_str());
  return -1;
}

int open_for_append(const std::filesystem::path& file) { return open_segment(file, O_WRONLY | O_APPEND | O_CREAT); }

// Writes `line` and "\n" in one write, so that concurrent appenders never
// split an entry.
void write_line(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  std::size_t written = 0;
  while (written < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + written, buffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = open_segment(file, O_RDONLY);
  if (fd < 0) return std::nullopt;
  auto content = private_file::read_to_end(fd);
  ::close(fd);
  return content;
}

DiagLevel level_of_line(std::string_view line) {
  if (line.find(" [ERROR] ") != std::string_view::npos) return DiagLevel::Error;
  if (line.find(" [WARN] ") != std::string_view::npos) return DiagLevel::Warn;
  return DiagLevel::Info;
}

}  // namespace

void create_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

void append_line_with_rotation(const std::filesystem::path& folder, std::string_view line, const DiagClock& clock) {
  const auto current = folder / kCurrentLogName;
  int fd = open_for_append(current);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= kRotateBytes) {
    const auto previous = folder / kPreviousLogName;
    // rename replaces an older previous segment in one step; when it fails
    // the line goes on into the full segment.
    if (::rename(current.c_str(), previous.c_str()) == 0) {
      ::close(fd);
      fd = open_for_append(current);
      if (fd < 0) return;
      write_line(fd, fmt::format("{} [INFO] [diag.gc] rotated previous {} KiB segment",
                                 format_local_timestamp(clock.wall()), static_cast<std::uintmax_t>(st.st_size) / 1024));
    }
  }
  write_line(fd, line);
  ::close(fd);
}

void read_back_segments(const std::filesystem::path& folder,
                        const std::function<void(DiagLevel, std::string_view)>& sink) {
  for (const auto name : {kPreviousLogName, kCurrentLogName}) {
    const auto content = read_whole(folder / name);
    if (!content || !unicode::is_valid_utf8(*content)) continue;
    const std::string_view text = *content;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t newline = text.find('\n', start);
      const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
      std::string_view line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = unicode::trim_white_space(line);
      if (!line.empty()) sink(level_of_line(line), line);
      if (newline == std::string_view::npos) break;
      start = newline + 1;
    }
  }
}

void remove_segments(const std::filesystem::path& folder) {
  ::unlink((folder / kCurrentLogName).c_str());
  ::unlink((folder / kPreviousLogName).c_str());
}

}  // namespace wevi_proto::diag
