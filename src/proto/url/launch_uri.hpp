// `ZivaraAppLaunchUri`: the launch link that names one application on one
// target of one host ("weviremote://launch?host=..&target=..&pkg=..").
//
// The link is also accepted in its web form, "https://<web host>/launch?..."
// or "http://<web host>/launch?...", where the web host is the product's
// remote-launch host setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_proto::url {

struct ZivaraAppLaunchUri {
  std::string host;                        // link key "host"
  std::string target;                      // "target" (also "vm" when parsing)
  std::string package_name;                // "pkg"
  std::optional<std::string> orientation;  // "portrait" or "landscape" after parsing
  bool standalone = true;                  // open in a window of its own
  std::optional<std::string> title;
  std::optional<std::string> addr;  // an address at which the host is reached directly

  // "weviremote://launch?host=..&target=..&pkg=..&standalone=1|0", then
  // orientation (when present, even empty), title and addr (when not blank).
  // Validates nothing.
  std::string to_scheme_url() const;

  // The link's value, or nothing for a text that is not a valid launch link
  // (no reason is given). `web_host` enables the web form; empty: only the
  // "weviremote://" form is taken.
  static std::optional<ZivaraAppLaunchUri> parse(std::string_view text, std::string_view web_host = {});

  friend bool operator==(const ZivaraAppLaunchUri&, const ZivaraAppLaunchUri&) = default;
};
WEVI_JSON_RECORD(ZivaraAppLaunchUri);

// 1 to 180 bytes of ASCII letters, digits, "-", "." and "_", with at least one
// "." and none at either end.
bool is_safe_package_name(std::string_view name);

// "p"/"portrait"/"vertical" -> "portrait", "l"/"landscape"/"horizontal" ->
// "landscape" (trimmed, any ASCII case); anything else gives nothing.
std::optional<std::string> normalize_orientation(std::string_view text);

}  // namespace wevi_proto::url
