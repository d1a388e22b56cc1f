#include "proto/content/app_entry.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using T = ZivaraAppEntry;

// The icon is defaulted rather than plainly optional so that the array form
// may leave it off the end.
WEVI_JSON_RECORD_IMPL(ZivaraAppEntry, "ZivaraAppEntry", Positional::Yes, required("package_name", &T::package_name),
                      required("label", &T::label), required("version_name", &T::version_name),
                      required("is_game", &T::is_game),
                      required("recommended_orientation", &T::recommended_orientation),
                      defaulted("icon_data_url", &T::icon_data_url, std::nullopt, Emit::OmitIfAbsent))

}  // namespace wevi_proto
