// The whole-file reads and writes of the application's state files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib {

// The file's bytes, or none when it cannot be read (at most 1 MiB is taken;
// a longer file counts as unreadable).
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces the file whole and atomically (a reader sees the old or the new
// content); a failure is one WARN line under "app.state" and false.
bool write_state_file(const std::filesystem::path& path, std::string_view content);

}  // namespace wevi_zivara_app_lib
