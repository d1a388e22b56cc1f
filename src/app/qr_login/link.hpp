// The QR pairing link and the two bodies a scanner sends to the desktop's
// LAN listener.
//
// The link is one line, every key always present and in this order:
//   weviremote://qrlogin?v=1&id=..&n=..&dev=..&name=..&os=..&pk=..&lan=..&cid=..&cloud=..
// every value but "v" percent-encoded ("lan": the addresses joined by commas
// before encoding). A scanner reads it leniently: anything may stand before
// "qrlogin?", keys and values are decoded, the last of a repeated key wins,
// and absent keys take their defaults.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/account_login/login.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib::qr_login {

inline constexpr std::string_view kInvalidQrText = "无效的 Wevi 远程登录二维码";
inline constexpr std::string_view kMissingQrId = "二维码缺少会话标识";
inline constexpr std::string_view kMissingQrDevice = "二维码缺少目标设备标识";
inline constexpr std::string_view kDefaultDesktopName = "Wevi Desktop";
inline constexpr std::string_view kDefaultOsPlatform = "macos";
// A scanned text longer than this is not read at all.
inline constexpr std::size_t kMaxScannedTextBytes = 4096;

// What the desktop puts in its link.
struct QrLinkFields {
  std::string qr_id;
  std::string nonce;
  std::string device_id;
  std::string device_name;
  std::string os_platform = "linux";
  std::string public_key_hex;
  std::vector<std::string> lan_addrs;
  std::string cloud_qr_id;  // empty: no cloud challenge
  std::string cloud_url;    // without a trailing "/"
};

std::string build_qr_login_uri(const QrLinkFields& fields);

// A read link as the scanner's UI sees it (no nonce).
struct ScannedQrLoginInfo {
  std::string qr_uri;  // the scanned text, trimmed
  std::string qr_id;
  std::string desktop_device_id;
  std::string desktop_name;
  std::string os_platform;
  std::vector<std::string> lan_addrs;
  std::optional<std::string> cloud_qr_id;  // null when absent
  std::string cloud_url;
  friend bool operator==(const ScannedQrLoginInfo&, const ScannedQrLoginInfo&) = default;
};
WEVI_JSON_RECORD(ScannedQrLoginInfo);

struct ParsedQrLink {
  ScannedQrLoginInfo info;
  std::string nonce;  // "n", possibly empty; never shown
};

// `default_cloud`: the "cloud" of a link that names none. Errors are the
// three texts above.
std::expected<ParsedQrLink, std::string> parse_qr_login_uri(std::string_view text, std::string_view default_cloud);

// "/qr/scan": the scanner tells the desktop who scanned its code.
struct LanQrScanBody {
  std::string id;
  std::string nonce;
  std::optional<std::string> scanner_email;
  std::optional<std::string> scanner_name;
  friend bool operator==(const LanQrScanBody&, const LanQrScanBody&) = default;
};
WEVI_JSON_RECORD(LanQrScanBody);

// "/qr/confirm": the phone hands the desktop a login to adopt.
struct LanQrConfirmBody {
  std::string id;
  std::string nonce;
  wevi_proto::cloud::DeviceTrustMode trust_mode = wevi_proto::cloud::DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 0;
  wevi_proto::cloud::CloudLoginResponse login;
  std::optional<std::string> cloud_url;
  friend bool operator==(const LanQrConfirmBody&, const LanQrConfirmBody&) = default;
};
WEVI_JSON_RECORD(LanQrConfirmBody);

}  // namespace wevi_zivara_app_lib::qr_login
