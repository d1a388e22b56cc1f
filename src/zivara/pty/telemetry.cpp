#include "zivara/pty/telemetry.hpp"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "zivara/pty/file_text.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::pty {

namespace {

std::optional<std::string> read_text(const fs::path& p) { return vault::read_whole_text(p); }

std::string first_token(std::string_view s) {
  s = trim_ascii_space(s);
  const auto end = s.find_first_of(" \t\r\n");
  return std::string(s.substr(0, end));
}

bool plausible_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xC2)) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string os_name(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return "Linux";
  std::string found;
  for_each_line(*text, [&](std::string_view line) {
    if (!found.empty() || !line.starts_with("PRETTY_NAME=")) return;
    std::string_view v = trim_ascii_space(line.substr(12));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    found = std::string(v);
  });
  return found.empty() ? "Linux" : found;
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t mem_value(std::string_view rest) {
  std::string tok = first_token(rest);
  std::string_view t = tok;
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return 0;
  return v;
}

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

}  // namespace

TelemetrySources TelemetrySources::system() {
  TelemetrySources s;
  s.hostname = []() -> std::optional<std::string> {
    char buf[257] = {};
    if (::gethostname(buf, 256) != 0) return std::nullopt;
    return std::string(buf, ::strnlen(buf, 256));
  };
  s.cpu_count = []() -> std::optional<std::uint32_t> {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::uint32_t>(CPU_COUNT(&set));
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  };
  s.env = ProcessEnv::current();
  return s;
}

wevi_proto::ZivaraSystemTelemetry collect_host_system_telemetry(std::uint32_t active_terminals, bool screen_locked,
                                                                const TelemetrySources& src) {
  wevi_proto::ZivaraSystemTelemetry t;
  t.os_name = os_name(src.os_release);
  t.arch = "x86_64";
  std::optional<std::string> host = src.hostname ? src.hostname() : std::nullopt;
  if (host) host = host->substr(0, host->find('\0'));
  if (host && plausible_utf8(*host) && !trim_ascii_space(*host).empty()) {
    t.hostname = *host;
  } else if (auto h = src.env.get("HOSTNAME"); h && plausible_utf8(*h)) {
    t.hostname = std::string(*h);
  } else if (auto c = src.env.get("COMPUTERNAME"); c && plausible_utf8(*c)) {
    t.hostname = std::string(*c);
  } else {
    t.hostname = "wevi-host";
  }
  if (auto up = read_text(src.uptime)) {
    const std::string tok = first_token(*up);
    char* end = nullptr;
    const double v = tok.empty() ? 0 : std::strtod(tok.c_str(), &end);
    t.uptime_secs = (end != nullptr && *end == '\0') ? saturating_u64(v) : 0;
  }
  const auto cores = src.cpu_count ? src.cpu_count() : std::nullopt;
  t.cpu_cores = cores && *cores > 0 ? *cores : 1;
  float load = 0;
  if (auto la = read_text(src.loadavg)) {
    const std::string tok = first_token(*la);
    char* end = nullptr;
    const float v = tok.empty() ? 0 : std::strtof(tok.c_str(), &end);
    if (end != nullptr && *end == '\0' && std::isfinite(v)) load = v;
  }
  t.cpu_usage_pct =
      std::clamp(load / static_cast<float>(std::max<std::uint32_t>(t.cpu_cores, 1)) * 100.0f, 0.0f, 100.0f);
  if (auto mem = read_text(src.meminfo)) {
    std::uint64_t total = 0, available = 0;
    for_each_line(*mem, [&](std::string_view line) {
      if (line.starts_with("MemTotal:")) total = mem_value(line.substr(9));
      if (line.starts_with("MemAvailable:")) available = mem_value(line.substr(13));
    });
    t.mem_total_bytes = mul_sat(total, 1024);
    const std::uint64_t avail = mul_sat(available, 1024);
    t.mem_used_bytes = t.mem_total_bytes > avail ? t.mem_total_bytes - avail : 0;
  }
  struct statvfs fsinfo{};
  if (::statvfs(src.disk_root.c_str(), &fsinfo) == 0) {
    const std::uint64_t unit = fsinfo.f_frsize != 0 ? fsinfo.f_frsize : fsinfo.f_bsize;
    t.disk_total_bytes = mul_sat(unit, fsinfo.f_blocks);
    t.disk_free_bytes = mul_sat(unit, fsinfo.f_bavail);
  }
  t.active_terminals = active_terminals;
  t.screen_locked = screen_locked;
  return t;
}

std::uint64_t now_ms() { return rt::system_clock().unix_millis(); }

}  // namespace wevi_zivara::pty
