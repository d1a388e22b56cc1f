// Target, application and package events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/content/app_entry.hpp"
#include "proto/json/decl.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::event {

// "targets_snapshot": every target of the host, in the backend's order.
struct TargetsSnapshot {
  std::vector<ZivaraTargetSummary> targets;
  friend bool operator==(const TargetsSnapshot&, const TargetsSnapshot&) = default;
};
WEVI_JSON_RECORD(TargetsSnapshot);

// "apps_list": the applications of one target.
struct AppsList {
  std::string target_id;
  std::vector<ZivaraAppEntry> apps;
  friend bool operator==(const AppsList&, const AppsList&) = default;
};
WEVI_JSON_RECORD(AppsList);

// "app_launch_progress": readiness of an application; below 100 percent it is interim.
struct AppLaunchProgress {
  std::string target_id;
  std::string package_name;
  std::string stage;
  std::uint8_t progress_pct = 0;
  friend bool operator==(const AppLaunchProgress&, const AppLaunchProgress&) = default;
};
WEVI_JSON_RECORD(AppLaunchProgress);

// "upload_ready": an upload is open (or already complete on the host).
struct UploadReady {
  std::string upload_id;
  bool instant_dedup_hit = false;
  friend bool operator==(const UploadReady&, const UploadReady&) = default;
};
WEVI_JSON_RECORD(UploadReady);

// "upload_ack": a chunk is stored; the upload's high-water mark.
struct UploadAck {
  std::string upload_id;
  std::uint64_t received_bytes = 0;
  friend bool operator==(const UploadAck&, const UploadAck&) = default;
};
WEVI_JSON_RECORD(UploadAck);

// "install_status": the outcome of a committed upload.
struct InstallStatus {
  std::string upload_id;
  std::string target_id;
  std::optional<std::string> package_name;
  std::string status;
  std::string detail;
  friend bool operator==(const InstallStatus&, const InstallStatus&) = default;
};
WEVI_JSON_RECORD(InstallStatus);

}  // namespace wevi_proto::event
