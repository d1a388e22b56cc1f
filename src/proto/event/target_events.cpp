#include "proto/event/target_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(TargetsSnapshot, "TargetsSnapshot", Positional::No,
                      required("targets", &TargetsSnapshot::targets))

WEVI_JSON_RECORD_IMPL(AppsList, "AppsList", Positional::No, required("target_id", &AppsList::target_id),
                      required("apps", &AppsList::apps))

WEVI_JSON_RECORD_IMPL(AppLaunchProgress, "AppLaunchProgress", Positional::No,
                      required("target_id", &AppLaunchProgress::target_id),
                      required("package_name", &AppLaunchProgress::package_name),
                      required("stage", &AppLaunchProgress::stage),
                      required("progress_pct", &AppLaunchProgress::progress_pct))

WEVI_JSON_RECORD_IMPL(UploadReady, "UploadReady", Positional::No, required("upload_id", &UploadReady::upload_id),
                      required("instant_dedup_hit", &UploadReady::instant_dedup_hit))

WEVI_JSON_RECORD_IMPL(UploadAck, "UploadAck", Positional::No, required("upload_id", &UploadAck::upload_id),
                      required("received_bytes", &UploadAck::received_bytes))

WEVI_JSON_RECORD_IMPL(InstallStatus, "InstallStatus", Positional::No, required("upload_id", &InstallStatus::upload_id),
                      required("target_id", &InstallStatus::target_id),
                      optional("package_name", &InstallStatus::package_name),
                      required("status", &InstallStatus::status), required("detail", &InstallStatus::detail))

}  // namespace wevi_proto::event
