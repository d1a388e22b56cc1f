// The pairing link's reader over any text (no crash, an error is one of its
// three texts), and links built from the input's fields read back to them.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/qr_login/link.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_qr_link {

using namespace wevi_zivara_app_lib::qr_login;
using wevi_proto::unicode::from_utf8_lossy;
using wevi_proto::unicode::trim_white_space;

// The reader gets this as its fallback cloud URL, so a link built with an empty cloud field must
// read back with exactly this value.
constexpr std::string_view kDefault = "https://default.cloud.test";

bool known_error(const std::string& e) { return e == kInvalidQrText || e == kMissingQrId || e == kMissingQrDevice; }

WEVI_FUZZ_TARGET(fuzz_qr_link)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto any = parse_qr_login_uri(text, kDefault); !any && !known_error(any.error())) std::abort();

  // The same bytes as fields, split at NUL: id, n, dev, name, os, pk, lan..., cid, cloud.
  std::vector<std::string> parts;
  std::size_t at = 0;
  // At most nine pieces are taken and anything after the ninth NUL is ignored. Neighbouring NULs
  // give empty fields: "a", NUL, NUL, "b" becomes "a", "", "b".
  while (parts.size() < 9) {
    const auto end = text.find('\0', at);
    parts.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  // Short input is padded with empty strings, so the indexing up to parts[8] stays in range.
  parts.resize(9);
  QrLinkFields f;
  f.qr_id = parts[0];
  f.nonce = parts[1];
  f.device_id = parts[2];
  f.device_name = parts[3];
  f.os_platform = parts[4];
  f.public_key_hex = parts[5];
  std::string_view lan = parts[6];
  // "a;;b" gives three entries with an empty one in the middle, while a trailing ";" adds none.
  while (!lan.empty()) {
    const auto semi = lan.find(';');
    f.lan_addrs.emplace_back(lan.substr(0, semi));
    lan = semi == std::string_view::npos ? std::string_view() : lan.substr(semi + 1);
  }
  f.cloud_qr_id = parts[7];
  f.cloud_url = parts[8];
  const std::string uri = build_qr_login_uri(f);
  const auto read = parse_qr_login_uri(uri, kDefault);
  // The order of these three checks matters: an overlong link must give kInvalidQrText even when
  // its ids are empty, and a missing id is reported before a missing device.
  if (uri.size() > kMaxScannedTextBytes) {
    if (read || read.error() != kInvalidQrText) std::abort();
    return 0;
  }
  if (f.qr_id.empty()) {
    if (read || read.error() != kMissingQrId) std::abort();
    return 0;
  }
  if (f.device_id.empty()) {
    if (read || read.error() != kMissingQrDevice) std::abort();
    return 0;
  }
  if (!read) std::abort();
  // Fields are raw bytes, so the expected value is their lossy UTF-8 form, or the default when the
  // field is empty.
  const auto or_default = [](const std::string& v, std::string_view d) {
    return v.empty() ? std::string(d) : from_utf8_lossy(v);
  };
  std::string joined;
  for (const auto& a : f.lan_addrs) joined += (joined.empty() ? "" : ",") + a;
  std::vector<std::string> lan_want;
  const std::string decoded = from_utf8_lossy(joined);
  std::string_view rest = decoded;
  // One entry may itself hold commas, so the expected list comes from splitting the joined text
  // again: "x, y" as a single entry reads back as "x" and "y". Blank entries are dropped.
  for (;;) {
    const auto comma = rest.find(',');
    const auto entry = trim_white_space(rest.substr(0, comma));
    if (!entry.empty()) lan_want.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const auto& info = read->info;
  // An empty cloud id must read back as no value, unlike the fields that fall back to a default.
  if (info.qr_uri != uri || info.qr_id != from_utf8_lossy(f.qr_id) || read->nonce != from_utf8_lossy(f.nonce) ||
      info.desktop_device_id != from_utf8_lossy(f.device_id) ||
      info.desktop_name != or_default(f.device_name, kDefaultDesktopName) ||
      info.os_platform != or_default(f.os_platform, kDefaultOsPlatform) || info.lan_addrs != lan_want ||
      info.cloud_qr_id != (f.cloud_qr_id.empty() ? std::nullopt : std::optional(from_utf8_lossy(f.cloud_qr_id))) ||
      info.cloud_url != or_default(f.cloud_url, kDefault))
    std::abort();
  return 0;
}

}  // namespace fuzz_qr_link
