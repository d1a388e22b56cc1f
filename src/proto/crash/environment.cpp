#include "proto/crash/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "proto/crash/records.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The second word of a line, words separated by white space.
std::string_view second_word(std::string_view line) {
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (word == 1) return line.substr(begin, i - begin);
  }
  return {};
}

// Decimal digits with one optional leading '+', within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<std::string> locale_from_lang(std::string_view lang) {
  if (!unicode::is_valid_utf8(lang) || unicode::trim_white_space(lang).empty()) return std::nullopt;
  return std::string(lang.substr(0, lang.find('.')));
}

std::optional<std::uint32_t> memory_gb_from_meminfo(std::string_view meminfo) {
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo = end == std::string_view::npos ? std::string_view{} : meminfo.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() <= 8 || !line.starts_with("MemTotal:")) continue;
    const auto kib = parse_u64(second_word(line));
    if (!kib) return std::nullopt;
    constexpr std::uint64_t kHalfGib = 524'288;
    constexpr std::uint64_t kGib = 1'048'576;
    // Computed without overflow; a size beyond 32 bits of gibibytes is held at the top.
    const std::uint64_t gib = *kib / kGib + (*kib % kGib >= kHalfGib ? 1 : 0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(gib, std::numeric_limits<std::uint32_t>::max()));
  }
  return std::nullopt;
}

CrashEnvironmentMetadata environment_preview_from(std::optional<std::string_view> lang,
                                                  std::optional<std::string_view> meminfo) {
  CrashEnvironmentMetadata env;
  env.os_platform = "linux";
  env.os_version = "linux";
  env.cpu_arch = "x86_64";
  if (lang) env.locale = locale_from_lang(*lang);
  if (meminfo) env.memory_gb = memory_gb_from_meminfo(*meminfo);
  return env;
}

CrashEnvironmentMetadata collect_local_environment_preview() {
  const char* lang = std::getenv("LANG");
  // The file is read as text: bytes that are not UTF-8 make it unreadable.
  const auto meminfo = read_file_bytes("/proc/meminfo");
  const bool readable = meminfo && unicode::is_valid_utf8(*meminfo);
  return environment_preview_from(lang ? std::optional<std::string_view>(lang) : std::nullopt,
                                  readable ? std::optional<std::string_view>(*meminfo) : std::nullopt);
}

}  // namespace wevi_proto::crash
