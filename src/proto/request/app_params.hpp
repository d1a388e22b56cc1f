// Params of the application and package requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

// "list_apps": the target's applications ("apps_list").
using ListApps = TargetOnly<WrpMethod::ListApps>;
WEVI_JSON_RECORD(ListApps);

// "launch_app": launch a package; auto_start and orientation go unchanged to
// the host's launch operation (orientation written as null when none).
struct LaunchApp {
  static constexpr WrpMethod kMethod = WrpMethod::LaunchApp;
  std::string target_id;
  std::string package_name;
  bool auto_start = false;  // required: no default
  std::optional<std::string> orientation;
  friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
};
WEVI_JSON_RECORD(LaunchApp);

// "ensure_app_ready": launch with auto_start and report progress twice.
struct EnsureAppReady {
  static constexpr WrpMethod kMethod = WrpMethod::EnsureAppReady;
  std::string target_id;
  std::string package_name;
  std::optional<std::string> orientation;
  friend bool operator==(const EnsureAppReady&, const EnsureAppReady&) = default;
};
WEVI_JSON_RECORD(EnsureAppReady);

// "upload_package_init": open the upload of one package or file. The two
// optional texts are written as null when none.
struct UploadPackageInit {
  static constexpr WrpMethod kMethod = WrpMethod::UploadPackageInit;
  std::string upload_id;  // 1..64 of [A-Za-z0-9_-] on the host (is_safe_upload_id)
  std::string target_id;
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::string sha256;                        // hex digest of the whole file (normalised by the host)
  bool auto_launch = false;                  // required: no default
  std::optional<std::string> transfer_kind;  // "file" for a plain file; none/blank: a package
  std::optional<std::string> dest_dir;       // plain file only
  bool mcp_origin = false;
  friend bool operator==(const UploadPackageInit&, const UploadPackageInit&) = default;
};
WEVI_JSON_RECORD(UploadPackageInit);

// "upload_package_chunk": one piece of an open upload, written at `offset`.
struct UploadPackageChunk {
  static constexpr WrpMethod kMethod = WrpMethod::UploadPackageChunk;
  std::string upload_id;
  std::uint64_t offset = 0;
  std::string data_base64;  // standard base64 with padding; at most 2 MiB once decoded
  friend bool operator==(const UploadPackageChunk&, const UploadPackageChunk&) = default;
};
WEVI_JSON_RECORD(UploadPackageChunk);

// "upload_package_commit": close an upload, verify it, install or store it.
struct UploadPackageCommit {
  static constexpr WrpMethod kMethod = WrpMethod::UploadPackageCommit;
  std::string upload_id;
  friend bool operator==(const UploadPackageCommit&, const UploadPackageCommit&) = default;
};
WEVI_JSON_RECORD(UploadPackageCommit);

}  // namespace wevi_proto::request
