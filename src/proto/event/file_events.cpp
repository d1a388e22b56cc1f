#include "proto/event/file_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(FilesList, "FilesList", Positional::No, required("target_id", &FilesList::target_id),
                      required("current_path", &FilesList::current_path),
                      optional("parent_path", &FilesList::parent_path, Emit::OmitIfAbsent),
                      required("entries", &FilesList::entries))

WEVI_JSON_RECORD_IMPL(DownloadReady, "DownloadReady", Positional::No,
                      required("transfer_id", &DownloadReady::transfer_id),
                      required("file_name", &DownloadReady::file_name),
                      required("total_bytes", &DownloadReady::total_bytes), required("sha256", &DownloadReady::sha256))

WEVI_JSON_RECORD_IMPL(DownloadChunk, "DownloadChunk", Positional::No,
                      required("transfer_id", &DownloadChunk::transfer_id), required("offset", &DownloadChunk::offset),
                      required("eof", &DownloadChunk::eof),
                      debug_as(required("data_base64", &DownloadChunk::data_base64), debug_payload))

WEVI_JSON_RECORD_IMPL(FileStat, "FileStat", Positional::No, required("target_id", &FileStat::target_id),
                      required("exists", &FileStat::exists), optional("entry", &FileStat::entry, Emit::OmitIfAbsent))

}  // namespace wevi_proto::event
