// One application installed on a target, as the "apps" list of the apps_list
// event and the result of the application listing command carry it.
//
// JSON: keys in declaration order, "icon_data_url" left out when absent;
// every other key is required (there is no default for "is_game"). Also read
// as an array of 5 or 6 elements; a missing or null icon reads as absent.
// Values are carried unchecked: any orientation word, any icon text.
#pragma once

#include <optional>
#include <string>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct ZivaraAppEntry {
  std::string package_name;  // "com.android.settings"
  std::string label;         // name shown to the user
  std::string version_name;  // declared version text, not the code
  bool is_game = false;
  std::string recommended_orientation;       // "portrait" or "landscape" from our hosts
  std::optional<std::string> icon_data_url;  // "data:<mime>;base64,..."
  friend bool operator==(const ZivaraAppEntry&, const ZivaraAppEntry&) = default;
};
WEVI_JSON_RECORD(ZivaraAppEntry);

}  // namespace wevi_proto
