// Directory contents: one file entry ("files_list" entries, "file_stat"
// entry) and one listed directory (the local listing command and the file
// listing tool).
//
// JSON of a file entry: all five keys required and always written, in
// declaration order; also read as an array of exactly five elements.
// A listing writes "parent_path" only when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct ZivaraFileEntry {
  std::string name;  // file name without directory (UTF-8, U+FFFD for bad bytes)
  std::string path;  // listed directory joined with the name
  bool is_dir = false;
  std::uint64_t size_bytes = 0;   // 0 for a directory
  std::uint64_t modified_ms = 0;  // ms since the Unix epoch; 0 when unknown or earlier
  friend bool operator==(const ZivaraFileEntry&, const ZivaraFileEntry&) = default;
};
WEVI_JSON_RECORD(ZivaraFileEntry);

struct ZivaraFilesListing {
  std::string target_id;                   // "local" for this computer
  std::string current_path;                // the listed directory as resolved
  std::optional<std::string> parent_path;  // absent at the top of the tree
  std::vector<ZivaraFileEntry> entries;    // in the order of sort_file_entries
  friend bool operator==(const ZivaraFilesListing&, const ZivaraFilesListing&) = default;
};
WEVI_JSON_RECORD(ZivaraFilesListing);

// The order in which listings present entries: directories before files,
// each group by the name in Unicode lower case compared byte by byte (a
// shorter prefix first). The sort is stable, so entries whose lower-case
// names are equal keep their order.
bool file_entry_before(const ZivaraFileEntry& a, const ZivaraFileEntry& b);
void sort_file_entries(std::vector<ZivaraFileEntry>& entries);

}  // namespace wevi_proto
