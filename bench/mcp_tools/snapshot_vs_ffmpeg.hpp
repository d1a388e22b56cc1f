#pragma once
// `wevi_screen_capture` (max edge 1280) of ffmpeg's moving 1080p picture on a private
// Xvfb, through `wevi-remote --mcp` to our host as a child process, against one
// `ffmpeg -f x11grab ... -vf scale=1280:-1 -c:v png` of the same display per shot.
#include <optional>
#include <string>

namespace wevi_bench {

struct SnapshotBenchPrograms {
  std::string wevi_remote;   // the wevi-remote executable
  std::string host_fixture;  // tests/support/host_fixture's executable
};

// Prints the seconds per shot of each side; returns ffmpeg's over ours (above 1: ours is
// faster), for the line "ratio snapshot_vs_ffmpeg_x11grab <x>"; none when a side failed.
std::optional<double> snapshot_vs_ffmpeg_x11grab(const SnapshotBenchPrograms& programs);

}  // namespace wevi_bench
