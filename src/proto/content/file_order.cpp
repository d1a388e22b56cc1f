// Listing order of file entries (declared in file_entry.hpp).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>

#include <unicode/ucasemap.h>

#include "proto/content/file_entry.hpp"
#include "proto/unicode/icu_lib.hpp"

namespace wevi_proto {
namespace {

using wevi_proto::unicode::IcuLib;

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { IcuLib::get()->casemap_close(m); }
};

std::string ascii_lower_case(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Full Unicode lower case with the root locale's rules (final sigma, U+0130
// to "i" and a combining dot); bytes that are not UTF-8 pass unchanged, and
// so does everything beyond ASCII without ICU.
std::string lower_case(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower_case(s);
  const IcuLib* icu = IcuLib::get();
  if (!icu) return ascii_lower_case(s);
  // Opened once; the map is only read afterwards, so threads may share it.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [icu] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(icu->casemap_open("", 0, &err));
  }();
  if (!map || s.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(s);
  // Lower case grows UTF-8 by at most half (U+0130: two bytes to three).
  std::string out(s.size() + s.size() / 2, '\0');
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = icu->casemap_utf8_to_lower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                                 static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR && n > 0 && static_cast<std::size_t>(n) > out.size()) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err) || n < 0) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

bool key_before(bool a_dir, const std::string& a_key, bool b_dir, const std::string& b_key) {
  if (a_dir != b_dir) return a_dir;
  return a_key < b_key;  // std::string compares as unsigned bytes
}

}  // namespace

bool file_entry_before(const ZivaraFileEntry& a, const ZivaraFileEntry& b) {
  return key_before(a.is_dir, lower_case(a.name), b.is_dir, lower_case(b.name));
}

void sort_file_entries(std::vector<ZivaraFileEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(lower_case(e.name));
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return key_before(entries[a].is_dir, keys[a], entries[b].is_dir, keys[b]);
  });
  std::vector<ZivaraFileEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace wevi_proto
