// Sub-streams of a relayed session: media lanes and raw streams are
// separate relay sessions whose ids extend the base session's id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace wevi_proto::cloud {

// The base session id (a view into `sid`, trimmed of white space) and the
// lane, "media:<n>" or "raw:<n>" with n from 0 to 15, when the id names one:
//   <base>__media -> media:0    <base>__media_<n> -> media:n
//   <base>__raw   -> raw:0      <base>__raw_<n>   -> raw:n
// where the base is not empty and n is decimal digits with an optional
// leading '+' (leading zeros allowed). Anything else is its own base.
std::pair<std::string_view, std::optional<std::string>> split_relay_substream_sid(std::string_view sid);

}  // namespace wevi_proto::cloud
