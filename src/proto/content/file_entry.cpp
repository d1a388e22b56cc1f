#include "proto/content/file_entry.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(ZivaraFileEntry, "ZivaraFileEntry", Positional::Yes, required("name", &ZivaraFileEntry::name),
                      required("path", &ZivaraFileEntry::path), required("is_dir", &ZivaraFileEntry::is_dir),
                      required("size_bytes", &ZivaraFileEntry::size_bytes),
                      required("modified_ms", &ZivaraFileEntry::modified_ms))

WEVI_JSON_RECORD_IMPL(ZivaraFilesListing, "ZivaraFilesListing", Positional::Yes,
                      required("target_id", &ZivaraFilesListing::target_id),
                      required("current_path", &ZivaraFilesListing::current_path),
                      optional("parent_path", &ZivaraFilesListing::parent_path, Emit::OmitIfAbsent),
                      required("entries", &ZivaraFilesListing::entries))

}  // namespace wevi_proto
