/*
 * Defines the JSON form of ZivaraShortcutRequest: name, link and destination are required, icon
 * and host label optional.
 */
#include "proto/url/shortcut_request.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::url {

// launch_uri is a nested record, whose own keys are listed in launch_uri.cpp.
WEVI_JSON_RECORD_IMPL(ZivaraShortcutRequest, "ZivaraShortcutRequest", json::Positional::Yes,
                      json::required("app_name", &ZivaraShortcutRequest::app_name),
                      json::required("launch_uri", &ZivaraShortcutRequest::launch_uri),
                      json::required("destination", &ZivaraShortcutRequest::destination),
                      json::optional("icon_data_url", &ZivaraShortcutRequest::icon_data_url),
                      json::optional("host_label", &ZivaraShortcutRequest::host_label))

}  // namespace wevi_proto::url
