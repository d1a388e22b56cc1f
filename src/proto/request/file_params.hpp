// Params of the file requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

// "list_files": one directory; no path (written as null) is the host's
// default starting directory.
struct ListFiles {
  static constexpr WrpMethod kMethod = WrpMethod::ListFiles;
  std::string target_id;
  std::optional<std::string> path;
  bool mcp_origin = false;
  friend bool operator==(const ListFiles&, const ListFiles&) = default;
};
WEVI_JSON_RECORD(ListFiles);

// "create_dir" (with parents), "delete_file" (recursive) and "stat_file".
using CreateDir = PathOnTarget<WrpMethod::CreateDir>;
WEVI_JSON_RECORD(CreateDir);
using DeleteFile = PathOnTarget<WrpMethod::DeleteFile>;
WEVI_JSON_RECORD(DeleteFile);
using StatFile = PathOnTarget<WrpMethod::StatFile>;
WEVI_JSON_RECORD(StatFile);

// "download_file_init": open a download under the controller's transfer id.
struct DownloadFileInit {
  static constexpr WrpMethod kMethod = WrpMethod::DownloadFileInit;
  std::string transfer_id;  // 1..64 of [A-Za-z0-9_-] on the host
  std::string target_id;
  std::string zivara_path;
  bool mcp_origin = false;
  friend bool operator==(const DownloadFileInit&, const DownloadFileInit&) = default;
};
WEVI_JSON_RECORD(DownloadFileInit);

// "download_file_chunk": `length` bytes from `offset` (the host reads 1 to 2 MiB).
struct DownloadFileChunk {
  static constexpr WrpMethod kMethod = WrpMethod::DownloadFileChunk;
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  friend bool operator==(const DownloadFileChunk&, const DownloadFileChunk&) = default;
};
WEVI_JSON_RECORD(DownloadFileChunk);

// "download_file_close": end a download (answered also when none is open).
struct DownloadFileClose {
  static constexpr WrpMethod kMethod = WrpMethod::DownloadFileClose;
  std::string transfer_id;
  friend bool operator==(const DownloadFileClose&, const DownloadFileClose&) = default;
};
WEVI_JSON_RECORD(DownloadFileClose);

}  // namespace wevi_proto::request
