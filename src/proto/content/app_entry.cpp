#include "proto/content/app_entry.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using App = ZivaraAppEntry;

// The icon is defaulted rather than plainly optional so that the array form
// may leave it off the end.
WEVI_JSON_RECORD_IMPL(ZivaraAppEntry, "ZivaraAppEntry", Positional::Yes, required("package_name", &App::package_name),
                      required("label", &App::label), required("version_name", &App::version_name),
                      required("is_game", &App::is_game),
                      required("recommended_orientation", &App::recommended_orientation),
                      defaulted("icon_data_url", &App::icon_data_url, std::nullopt, Emit::OmitIfAbsent))

}  // namespace wevi_proto
