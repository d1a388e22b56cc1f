#include "cli/state/cli_state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "proto/json/pretty.hpp"
#include "proto/json/reader.hpp"
#include "proto/json/writer.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_cli::state {

namespace {

namespace fs = std::filesystem;
namespace json = wevi_proto::json;
using Step = json::Reader::Step;

std::string_view trimmed(std::string_view text) { return wevi_proto::unicode::trim_white_space(text); }

// Keys met so far in one object: a repeated one makes the file malformed.
bool fresh_key(json::Reader& r, std::set<std::string, std::less<>>& seen, std::string_view key) {
  if (!seen.emplace(key).second) return r.duplicate_field(key);
  return true;
}

template <std::size_t N>
bool read_numbers(json::Reader& r, std::array<std::uint32_t, N>& out) {
  if (r.peek() != '[') return r.invalid_type(fmt::format("an array of {} numbers", N));
  if (!r.begin_array()) return false;
  bool first = true;
  for (std::size_t n = 0; n < N; ++n) {
    const auto step = r.next_element(first);
    if (step == Step::Fault) return false;
    if (step == Step::End) return r.fail_here(fmt::format("invalid length {}, expected {} elements in sequence", n, N));
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, 0xFFFFFFFFu, "u32")) return false;
    out[n] = static_cast<std::uint32_t>(v);
  }
  return r.end_array_early(N);
}

bool read_snapshot(json::Reader& r, CachedSnapshotState& out) {
  if (r.peek() != '{') return r.invalid_type("struct CachedSnapshotState");
  if (!r.begin_object()) return false;
  std::set<std::string, std::less<>> seen;
  bool has_token = false;
  const bool read = json::read_members(r, [&](std::string_view key) {
    if (!fresh_key(r, seen, key)) return false;
    if (key == "snapshot_token") {
      has_token = true;
      return r.read_string(out.snapshot_token);
    }
    if (key == "snapshot_size") return read_numbers(r, out.snapshot_size);
    if (key == "monitor_size") return read_numbers(r, out.monitor_size);
    if (key == "crop_rect") return read_numbers(r, out.crop_rect);
    if (key == "captured_at_ms") return r.read_unsigned(out.captured_at_ms, UINT64_MAX, "u64");
    return r.skip_value();
  });
  return read && (has_token || r.missing_field("snapshot_token"));
}

bool read_snapshots(json::Reader& r, std::map<std::string, CachedSnapshotState>& out) {
  if (r.peek() != '{') return r.invalid_type("a map");
  if (!r.begin_object()) return false;
  std::set<std::string, std::less<>> hosts;
  return json::read_members(r, [&](std::string_view host) {
    if (!fresh_key(r, hosts, host)) return false;
    return read_snapshot(r, out[std::string(host)]);
  });
}

bool read_state(json::Reader& r, CliState& out) {
  if (r.peek() != '{') return r.invalid_type("struct CliState");
  if (!r.begin_object()) return false;
  std::set<std::string, std::less<>> seen;
  const bool read = json::read_members(r, [&](std::string_view key) {
    if (!fresh_key(r, seen, key)) return false;
    if (key == "default_host_id") {
      if (r.peek() != 'n') return r.read_string(out.default_host_id.emplace());
      out.default_host_id.reset();
      return r.read_null("a string");
    }
    if (key == "snapshots") return read_snapshots(r, out.snapshots);
    return r.skip_value();
  });
  return read && r.finish();
}

void write_numbers(json::Writer& w, std::span<const std::uint32_t> numbers) {
  w.begin_array();
  for (const auto n : numbers) {
    w.element();
    w.unsigned_integer(n);
  }
  w.end_array();
}

void warn_ignored(const fs::path& path, std::string_view reason) {
  const auto line = fmt::format("warning: ignoring CLI state file {}: {}\n", path.string(), reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

fs::path cli_state_path(const fs::path& data_dir) { return data_dir / kCliStateFileName; }

std::expected<CliState, std::string> CliState::parse(std::string_view text) {
  if (!wevi_proto::unicode::is_valid_utf8(text)) return std::unexpected("not valid UTF-8");
  CliState state;
  json::Reader r(text);
  if (!read_state(r, state)) return std::unexpected(r.error().to_string());
  return state;
}

CliState CliState::load(const fs::path& data_dir) {
  const auto path = cli_state_path(data_dir);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};  // missing: nothing to say
  if (S_ISLNK(st.st_mode)) {
    warn_ignored(path, "it is a symbolic link; remove it");
    return {};
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxCliStateBytes) {
    warn_ignored(path, fmt::format("it is larger than {} bytes", kMaxCliStateBytes));
    return {};
  }
  const auto bytes = wevi_zivara::vault::read_private_file(path);
  if (!bytes) {
    if (bytes.error().err != ENOENT) warn_ignored(path, bytes.error().text);
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (text.size() > kMaxCliStateBytes) {
    warn_ignored(path, fmt::format("it is larger than {} bytes", kMaxCliStateBytes));
    return {};
  }
  auto state = parse(text);
  if (!state) {
    // The next write replaces the file; keep what it held for the user.
    fs::path kept = path;
    kept += ".corrupt";
    (void)wevi_zivara::vault::atomic_write_bytes(kept, *bytes);
    warn_ignored(path, state.error());
    return {};
  }
  return std::move(*state);
}

std::string CliState::to_text() const {
  std::string compact;
  json::Writer w(compact);
  w.begin_object();
  if (default_host_id) {
    w.key("default_host_id");
    w.string(*default_host_id);
  }
  w.key("snapshots");
  w.begin_object();
  for (const auto& [host, snap] : snapshots) {
    w.key(host);
    w.begin_object();
    w.key("snapshot_token");
    w.string(snap.snapshot_token);
    w.key("snapshot_size");
    write_numbers(w, snap.snapshot_size);
    w.key("monitor_size");
    write_numbers(w, snap.monitor_size);
    w.key("crop_rect");
    write_numbers(w, snap.crop_rect);
    w.key("captured_at_ms");
    w.unsigned_integer(snap.captured_at_ms);
    w.end_object();
  }
  w.end_object();
  w.end_object();
  return json::indent_text(compact);
}

std::expected<void, std::string> CliState::save(const fs::path& data_dir) const {
  const auto text = to_text();
  return wevi_zivara::vault::atomic_write_bytes(cli_state_path(data_dir), wevi_zivara::vault::as_bytes(text));
}

void CliState::record_snapshot(const fs::path& data_dir, std::string_view host_id, std::string_view token,
                               Size snapshot_size, Size monitor_size, Rect crop_rect, std::uint64_t captured_at_ms) {
  const auto host = trimmed(host_id);
  const auto tok = trimmed(token);
  if (host.empty() || tok.empty()) return;
  if (!default_host_id) default_host_id = std::string(host);
  snapshots[std::string(host)] =
      CachedSnapshotState{std::string(tok), snapshot_size, monitor_size, crop_rect, captured_at_ms};
  (void)save(data_dir);
}

void CliState::set_default_host(const fs::path& data_dir, std::string_view host_id) {
  const auto host = trimmed(host_id);
  if (host.empty()) return;
  default_host_id = std::string(host);
  (void)save(data_dir);
}

const CachedSnapshotState* CliState::latest_snapshot_for(std::optional<std::string_view> host_id) const {
  std::string_view key;
  if (host_id && !trimmed(*host_id).empty())
    key = trimmed(*host_id);
  else if (default_host_id)
    key = *default_host_id;
  else
    return nullptr;
  const auto it = snapshots.find(std::string(key));
  return it == snapshots.end() ? nullptr : &it->second;
}

void CliState::clear_default_host_if_matches(const fs::path& data_dir, std::string_view host_id) {
  const std::string host(trimmed(host_id));
  if (default_host_id == host) default_host_id.reset();
  snapshots.erase(host);
  (void)save(data_dir);
}

}  // namespace wevi_cli::state
