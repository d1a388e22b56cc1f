#include "proto/request/app_params.hpp"

#include "proto/request/shape_records.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_TARGET_ONLY_RECORD(ListApps)

WEVI_JSON_RECORD_IMPL(LaunchApp, "LaunchApp", Positional::No, required("target_id", &LaunchApp::target_id),
                      required("package_name", &LaunchApp::package_name),
                      required("auto_start", &LaunchApp::auto_start), optional("orientation", &LaunchApp::orientation))

WEVI_JSON_RECORD_IMPL(EnsureAppReady, "EnsureAppReady", Positional::No,
                      required("target_id", &EnsureAppReady::target_id),
                      required("package_name", &EnsureAppReady::package_name),
                      optional("orientation", &EnsureAppReady::orientation))

WEVI_JSON_RECORD_IMPL(
    UploadPackageInit, "UploadPackageInit", Positional::No, required("upload_id", &UploadPackageInit::upload_id),
    required("target_id", &UploadPackageInit::target_id), required("file_name", &UploadPackageInit::file_name),
    required("total_bytes", &UploadPackageInit::total_bytes), required("sha256", &UploadPackageInit::sha256),
    required("auto_launch", &UploadPackageInit::auto_launch),
    optional("transfer_kind", &UploadPackageInit::transfer_kind), optional("dest_dir", &UploadPackageInit::dest_dir),
    defaulted("mcp_origin", &UploadPackageInit::mcp_origin, false))

WEVI_JSON_RECORD_IMPL(UploadPackageChunk, "UploadPackageChunk", Positional::No,
                      required("upload_id", &UploadPackageChunk::upload_id),
                      required("offset", &UploadPackageChunk::offset),
                      required("data_base64", &UploadPackageChunk::data_base64))

WEVI_JSON_RECORD_IMPL(UploadPackageCommit, "UploadPackageCommit", Positional::No,
                      required("upload_id", &UploadPackageCommit::upload_id))

}  // namespace wevi_proto::request
