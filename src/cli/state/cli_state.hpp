#pragma once
// The command line's memory between invocations: the default host and the latest
// snapshot of each host, in ".cli_state.json" in the data directory (mode 0600, replaced
// whole on every change). Host ids and tokens are stored trimmed of Unicode White_Space.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_cli::state {

inline constexpr std::string_view kCliStateFileName = ".cli_state.json";
// A file larger than this is not read.
inline constexpr std::uintmax_t kMaxCliStateBytes = 1 << 20;

using Size = std::array<std::uint32_t, 2>;  // width, height
using Rect = std::array<std::uint32_t, 4>;  // x, y, width, height

struct CachedSnapshotState {
  std::string snapshot_token;
  Size snapshot_size{};
  Size monitor_size{};
  Rect crop_rect{};
  std::uint64_t captured_at_ms = 0;  // wall clock, since 1970-01-01T00:00:00Z
  friend bool operator==(const CachedSnapshotState&, const CachedSnapshotState&) = default;
};

// Milliseconds since 1970-01-01T00:00:00Z by the wall clock, rounded down; 0 before it.
std::uint64_t wall_clock_ms();

struct CliState {
  std::optional<std::string> default_host_id;
  std::map<std::string, CachedSnapshotState> snapshots;  // by host id, in byte order

  // The file's state, or the empty state when it is missing or cannot be used. A file
  // that is refused (another owner's, a symbolic link, over kMaxCliStateBytes) or
  // malformed is reported by one line on standard error, "warning: ignoring CLI state
  // file <path>: <reason>"; a malformed one is first kept as "<file>.corrupt".
  static CliState load(const std::filesystem::path& data_dir);
  // The state from the file's text, or why the text is malformed.
  static std::expected<CliState, std::string> parse(std::string_view text);

  // Two-space indented JSON, no final line feed.
  std::string to_text() const;
  std::expected<void, std::string> save(const std::filesystem::path& data_dir) const;

  // The changing operations write the file and drop a failed write: the change stays in
  // memory for the rest of the command either way. Blank host ids and tokens are ignored.
  void record_snapshot(const std::filesystem::path& data_dir, std::string_view host_id, std::string_view token,
                       Size snapshot_size, Size monitor_size, Rect crop_rect,
                       std::uint64_t captured_at_ms = wall_clock_ms());
  void set_default_host(const std::filesystem::path& data_dir, std::string_view host_id);
  // Under the given host (when not blank), else under the default host.
  const CachedSnapshotState* latest_snapshot_for(std::optional<std::string_view> host_id) const;
  // Forgets the host as default and its snapshot; writes the file even when nothing changed.
  void clear_default_host_if_matches(const std::filesystem::path& data_dir, std::string_view host_id);

  friend bool operator==(const CliState&, const CliState&) = default;
};

std::filesystem::path cli_state_path(const std::filesystem::path& data_dir);

}  // namespace wevi_cli::state
