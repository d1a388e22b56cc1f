#pragma once
// The human output of `devices` and `ls`, built from the tools' structured content. Texts
// from hosts pass through display_text, so no line carries a control character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wevi_cli::runner {

// How many devices the content lists (0 when it has no "devices" array).
std::size_t device_count(const nlohmann::json& content);
// The failure line of a cloud listing that failed, with what to do next.
std::string cloud_listing_failure_line(std::string_view why);

// The hint line when the content lists no device, else the title line and one row per
// device, the default host marked "*".
std::vector<std::string> device_table_lines(const nlohmann::json& content,
                                            const std::optional<std::string>& default_host);

// The "Directory:" line and one line per entry of the "listing". The line names the
// directory as `asked` names it; without a path asked, the host's own path of it, where
// "/" is the host's home (shown "~").
std::vector<std::string> ls_lines(const nlohmann::json& content, const std::optional<std::string>& asked);

}  // namespace wevi_cli::runner
