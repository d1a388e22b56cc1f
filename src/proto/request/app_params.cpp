#include "proto/request/app_params.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(UploadPackageChunk, "UploadPackageChunk", Positional::No,
                      required("upload_id", &UploadPackageChunk::upload_id),
                      required("offset", &UploadPackageChunk::offset),
                      required("data_base64", &UploadPackageChunk::data_base64))

}  // namespace wevi_proto::request
