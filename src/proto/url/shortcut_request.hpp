// `ZivaraShortcutRequest`: what a desktop launcher for one remote application
// is made from (the name, the launch link, where to put it, its icon).
#pragma once

#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/url/launch_uri.hpp"

namespace wevi_proto::url {

struct ZivaraShortcutRequest {
  std::string app_name;
  ZivaraAppLaunchUri launch_uri;
  std::string destination;                   // "applications", "desktop", empty, or a folder
  std::optional<std::string> icon_data_url;  // "data:image/...;base64,..."
  std::optional<std::string> host_label;     // added to the launcher's name
  friend bool operator==(const ZivaraShortcutRequest&, const ZivaraShortcutRequest&) = default;
};
WEVI_JSON_RECORD(ZivaraShortcutRequest);

}  // namespace wevi_proto::url
