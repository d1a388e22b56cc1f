/*
 * Writes the desktop's pairing link and reads a scanned one back, and ties the scanned link's
 * record and the two scanner bodies to their JSON keys. Reading goes in stages: the size limit,
 * trimming, finding the query, splitting it into decoded pairs, then filling the result from those
 * pairs. A link without id or dev is refused; the other values it reads get a default or stay
 * empty when missing. No state is kept between calls.
 */
#include "app/qr_login/link.hpp"

#include <map>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"

namespace wevi_zivara_app_lib::qr_login {

using namespace wevi_proto::json;
using wevi_proto::url::percent_decode;
using wevi_proto::url::percent_encode;

WEVI_JSON_RECORD_IMPL(ScannedQrLoginInfo, "ScannedQrLoginInfo", Positional::No,
                      required("qr_uri", &ScannedQrLoginInfo::qr_uri), required("qr_id", &ScannedQrLoginInfo::qr_id),
                      required("desktop_device_id", &ScannedQrLoginInfo::desktop_device_id),
                      required("desktop_name", &ScannedQrLoginInfo::desktop_name),
                      required("os_platform", &ScannedQrLoginInfo::os_platform),
                      required("lan_addrs", &ScannedQrLoginInfo::lan_addrs),
                      optional("cloud_qr_id", &ScannedQrLoginInfo::cloud_qr_id),
                      required("cloud_url", &ScannedQrLoginInfo::cloud_url))

WEVI_JSON_RECORD_IMPL(LanQrScanBody, "LanQrScanBody", Positional::Yes, required("id", &LanQrScanBody::id),
                      required("nonce", &LanQrScanBody::nonce),
                      optional("scanner_email", &LanQrScanBody::scanner_email),
                      optional("scanner_name", &LanQrScanBody::scanner_name))

WEVI_JSON_RECORD_IMPL(LanQrConfirmBody, "LanQrConfirmBody", Positional::Yes, required("id", &LanQrConfirmBody::id),
                      required("nonce", &LanQrConfirmBody::nonce),
                      required("trust_mode", &LanQrConfirmBody::trust_mode),
                      required("idle_timeout_mins", &LanQrConfirmBody::idle_timeout_mins),
                      required("login", &LanQrConfirmBody::login), optional("cloud_url", &LanQrConfirmBody::cloud_url))

std::string build_qr_login_uri(const QrLinkFields& f) {
  std::string lan;
  for (const auto& a : f.lan_addrs) {
    if (!lan.empty()) lan += ',';
    lan += a;
  }
  return "weviremote://qrlogin?v=1&id=" + percent_encode(f.qr_id) + "&n=" + percent_encode(f.nonce) +
         "&dev=" + percent_encode(f.device_id) + "&name=" + percent_encode(f.device_name) +
         "&os=" + percent_encode(f.os_platform) + "&pk=" + percent_encode(f.public_key_hex) +
         "&lan=" + percent_encode(lan) + "&cid=" + percent_encode(f.cloud_qr_id) +
         "&cloud=" + percent_encode(f.cloud_url);
}

namespace {

// The found flag is kept apart from the query because the query may be empty: a bare "qrlogin?" is
// recognised as a link and fails later for its missing id.
std::string_view query_of(std::string_view trimmed, bool& found) {
  constexpr std::string_view kMark = "qrlogin?";
  found = true;
  if (const auto at = trimmed.find(kMark); at != std::string_view::npos) return trimmed.substr(at + kMark.size());
  // Accepts a bare query without the mark. These are substring tests, so "cid=" also satisfies
  // "id="; the exact key is checked only once the pairs are split.
  if (trimmed.find("id=") != std::string_view::npos && trimmed.find("dev=") != std::string_view::npos) {
    while (!trimmed.empty() && trimmed.front() == '?') trimmed.remove_prefix(1);
    return trimmed;
  }
  found = false;
  return {};
}

std::map<std::string, std::string, std::less<>> query_pairs(std::string_view query) {
  std::map<std::string, std::string, std::less<>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    // Decoding comes after the split, so an encoded & stays part of its value: name=A%26B gives
    // A&B. Only the first = divides, so a=b=c stores b=c under a.
    pairs[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
  }
  return pairs;
}

}  // namespace

std::expected<ParsedQrLink, std::string> parse_qr_login_uri(std::string_view text, std::string_view default_cloud) {
  if (text.size() > kMaxScannedTextBytes) return std::unexpected(std::string(kInvalidQrText));
  const std::string_view trimmed = wevi_proto::unicode::trim_white_space(text);
  bool found = false;
  const std::string_view query = query_of(trimmed, found);
  if (!found) return std::unexpected(std::string(kInvalidQrText));
  const auto pairs = query_pairs(query);
  // Null means absent, which callers can tell from an empty value. The pointers refer into pairs,
  // which stays unchanged until the return.
  const auto value = [&pairs](std::string_view key) -> const std::string* {
    const auto it = pairs.find(key);
    return it == pairs.end() ? nullptr : &it->second;
  };
  // An empty value counts as absent: "name=" gives the default name just as a missing name does.
  const auto value_or = [&value](std::string_view key, std::string_view fallback) {
    const std::string* v = value(key);
    return v && !v->empty() ? *v : std::string(fallback);
  };

  ParsedQrLink out;
  ScannedQrLoginInfo& info = out.info;
  info.qr_uri = std::string(trimmed);
  const std::string* id = value("id");
  // Checked before dev, so a link lacking both reports the missing id.
  if (!id || id->empty()) return std::unexpected(std::string(kMissingQrId));
  info.qr_id = *id;
  if (const std::string* n = value("n")) out.nonce = *n;
  const std::string* dev = value("dev");
  if (!dev || dev->empty()) return std::unexpected(std::string(kMissingQrDevice));
  info.desktop_device_id = *dev;
  info.desktop_name = value_or("name", kDefaultDesktopName);
  info.os_platform = value_or("os", kDefaultOsPlatform);
  if (const std::string* lan = value("lan")) {
    std::string_view rest = *lan;
    // Runs once more after the last comma so the final entry is taken too. For "a, ,b," the
    // entries are a, a blank, b and an empty one, and only a and b are kept.
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view entry = wevi_proto::unicode::trim_white_space(rest.substr(0, comma));
      if (!entry.empty()) info.lan_addrs.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The desktop writes cid even without a cloud challenge, then with an empty value; that is read
  // as none.
  if (const std::string* cid = value("cid"); cid && !cid->empty()) info.cloud_qr_id = *cid;
  info.cloud_url = value_or("cloud", default_cloud);
  return out;
}

}  // namespace wevi_zivara_app_lib::qr_login
