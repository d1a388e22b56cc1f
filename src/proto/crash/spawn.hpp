// Starting this program's own executable for the watchdog and the crash
// dialog.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wevi_proto::crash {

// The executable of this process; none when it cannot be told.
std::optional<std::filesystem::path> current_executable();

// Starts `program` with `args`, its standard input, output and error on the
// null device, no other descriptor of ours, an empty signal mask and every
// signal at its default action; not waited for. The child's id, or none.
std::optional<pid_t> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace wevi_proto::crash
