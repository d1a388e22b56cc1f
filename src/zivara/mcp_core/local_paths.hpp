#pragma once
// The local path policy of the MCP file tools: agent-given local paths are expanded, made
// absolute and canonicalised as far as they exist, then refused when they lead into the
// data directory, credential stores, start-up locations or system folders.

#include <expected>
#include <filesystem>

#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::mcp_core {

// realpath of the deepest existing ancestor with the missing names appended; a dangling
// symbolic link on the way is refused.
std::expected<std::filesystem::path, McpStructuredError> canonicalize_deepest_existing_ancestor(
    const std::filesystem::path& absolute);

// Names anywhere in the path (ASCII case ignored): ".ssh", ".aws", ".gnupg",
// "library/launchagents", "library/launchdaemons", ".config/autostart",
// ".config/systemd/user", "microsoft/windows/start menu/programs/startup".
bool is_sensitive_local_credential_or_autostart_path(const std::filesystem::path& path);

// Places from which code runs at start-up or log-in, or secrets are read: below `home`,
// every entry whose first component starts with "." (.bashrc, .profile, .config, .local,
// .netrc, ...), and the system folders /etc, /usr, /boot, /var/spool/cron, /proc, /sys
// and /dev. An empty `home` checks only the system folders.
bool is_hidden_home_or_system_path(const std::filesystem::path& path, const std::filesystem::path& home);

}  // namespace wevi_zivara::mcp_core
