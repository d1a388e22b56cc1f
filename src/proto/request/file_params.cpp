#include "proto/request/file_params.hpp"

#include "proto/request/shape_records.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(ListFiles, "ListFiles", Positional::No, required("target_id", &ListFiles::target_id),
                      optional("path", &ListFiles::path), defaulted("mcp_origin", &ListFiles::mcp_origin, false))

WEVI_PATH_ON_TARGET_RECORD(CreateDir)
WEVI_PATH_ON_TARGET_RECORD(DeleteFile)
WEVI_PATH_ON_TARGET_RECORD(StatFile)

WEVI_JSON_RECORD_IMPL(DownloadFileInit, "DownloadFileInit", Positional::No,
                      required("transfer_id", &DownloadFileInit::transfer_id),
                      required("target_id", &DownloadFileInit::target_id),
                      required("zivara_path", &DownloadFileInit::zivara_path),
                      defaulted("mcp_origin", &DownloadFileInit::mcp_origin, false))

WEVI_JSON_RECORD_IMPL(DownloadFileChunk, "DownloadFileChunk", Positional::No,
                      required("transfer_id", &DownloadFileChunk::transfer_id),
                      required("offset", &DownloadFileChunk::offset), required("length", &DownloadFileChunk::length))

WEVI_JSON_RECORD_IMPL(DownloadFileClose, "DownloadFileClose", Positional::No,
                      required("transfer_id", &DownloadFileClose::transfer_id))

}  // namespace wevi_proto::request
