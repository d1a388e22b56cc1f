// File events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/content/file_entry.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::event {

// "files_list": a directory listing.
struct FilesList {
  std::string target_id;
  std::string current_path;
  std::optional<std::string> parent_path;
  std::vector<ZivaraFileEntry> entries;
  friend bool operator==(const FilesList&, const FilesList&) = default;
};
WEVI_JSON_RECORD(FilesList);

// "download_ready": a download is open: size and digest.
struct DownloadReady {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::string sha256;
  friend bool operator==(const DownloadReady&, const DownloadReady&) = default;
};
WEVI_JSON_RECORD(DownloadReady);

// "download_chunk": one piece of a download.
struct DownloadChunk {
  std::string transfer_id;
  std::uint64_t offset = 0;
  bool eof = false;
  std::string data_base64;
  friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
};
WEVI_JSON_RECORD(DownloadChunk);

// "file_stat": one path's entry, or its absence.
struct FileStat {
  std::string target_id;
  bool exists = false;
  std::optional<ZivaraFileEntry> entry;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};
WEVI_JSON_RECORD(FileStat);

}  // namespace wevi_proto::event
