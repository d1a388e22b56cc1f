// The two segment files of the diagnostic log in the diagnostics folder.
//
// "wevi-diag.log" is the current segment, "wevi-diag.1.log" the previous one.
// Both are UTF-8 text, one line per entry, each ended by "\n", owner-only. A
// symbolic link, a non-regular file or another user's file in a segment's place
// is neither read nor written through (the first such refusal of a process is
// told on standard error); group and other bits of our own segment are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "proto/diag/clock.hpp"
#include "proto/diag/level.hpp"

namespace wevi_proto::diag {

inline constexpr std::string_view kCurrentLogName = "wevi-diag.log";
inline constexpr std::string_view kPreviousLogName = "wevi-diag.1.log";
// A current segment of this size or more is rotated before the next line.
inline constexpr std::uintmax_t kRotateBytes = 393'216;

// Creates `folder` and its missing parents (owner-only); failures ignored.
void create_private_dirs(const std::filesystem::path& folder);

// Appends `line` and "\n" to the current segment (created when missing). A
// full current segment is first renamed to the previous one, and only when
// that rename succeeded does a new current segment start with the line
// "<timestamp> [INFO] [diag.gc] rotated previous <n> KiB segment"; a failed
// rotation keeps appending to the current file, so nothing is ever
// truncated. Every failure is ignored.
void append_line_with_rotation(const std::filesystem::path& folder, std::string_view line, const DiagClock& clock);

// Feeds every non-empty line of the previous, then the current segment
// (trimmed, a trailing "\r" dropped) to `sink` with the level it was written
// at. A segment that is missing, unreadable or not valid UTF-8 is skipped.
void read_back_segments(const std::filesystem::path& folder,
                        const std::function<void(DiagLevel, std::string_view)>& sink);

// Deletes both segments; failures ignored.
void remove_segments(const std::filesystem::path& folder);

}  // namespace wevi_proto::diag
