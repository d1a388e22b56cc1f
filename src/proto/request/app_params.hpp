// Params of the application and package requests.
#pragma once

#include <cstdint>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/method.hpp"

namespace wevi_proto::request {

// "upload_package_chunk": one piece of an open upload, written at `offset`.
struct UploadPackageChunk {
  static constexpr WrpMethod kMethod = WrpMethod::UploadPackageChunk;
  std::string upload_id;
  std::uint64_t offset = 0;
  std::string data_base64;  // standard base64 with padding; at most 2 MiB once decoded
  friend bool operator==(const UploadPackageChunk&, const UploadPackageChunk&) = default;
};
WEVI_JSON_RECORD(UploadPackageChunk);

}  // namespace wevi_proto::request
