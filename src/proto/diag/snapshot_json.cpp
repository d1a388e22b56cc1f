/*
 * Maps the snapshot to a JSON object by pairing each key with a member pointer, so a field added
 * to the struct stays out of the JSON until it gets an entry here.
 */
#include "proto/diag/snapshot.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::diag {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(DiagnosticLogSnapshot, "DiagnosticLogSnapshot", Positional::No,
                      required("log_text", &DiagnosticLogSnapshot::log_text),
                      required("total_lines", &DiagnosticLogSnapshot::total_lines),
                      required("warn_error_count", &DiagnosticLogSnapshot::warn_error_count),
                      required("log_file_path", &DiagnosticLogSnapshot::log_file_path),
                      optional("adb_pull_hint", &DiagnosticLogSnapshot::adb_pull_hint, Emit::OmitIfAbsent))

}  // namespace wevi_proto::diag
