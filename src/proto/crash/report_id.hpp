// Crash report identifiers: "cr_" and 16 lower-case hex digits, unique among
// the reports of one machine (they carry no secret).
#pragma once

#include <string>

namespace wevi_proto::crash {

// The first 8 bytes of the SHA-256 over the wall-clock milliseconds (u64
// little-endian), the process id (u32 little-endian) and a text of the
// monotonic clock reading with a per-process sequence number, so two
// identifiers of one process differ even on a coarse clock.
std::string random_report_id();

}  // namespace wevi_proto::crash
