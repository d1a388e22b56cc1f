#pragma once
// How the sign-in and status commands describe this computer: its device id (the one file
// the command line, the headless host and the application share), its host name, the
// six-digit code a person compares during the QR sign-in, and where the separately
// installed agent program lies. None of them prints or fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mcp_cli/headless_host.hpp"

namespace wevi_cli::auth {

using wevi_zivara_app_lib::mcp::embedded_cli::backend::EnvLookup;
using wevi_zivara_app_lib::mcp::embedded_cli::backend::load_or_create_cli_device_id;
using wevi_zivara_app_lib::mcp::embedded_cli::backend::process_env;

inline constexpr std::string_view kAgentProgramName = "wevi-remote-agent";
inline constexpr std::size_t kMaxHostNameChars = 64;

// The first `max_chars` Unicode scalar values of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// Where the host name may come from; the defaults are this process's.
struct HostNameSources {
  EnvLookup env = process_env();
  std::filesystem::path hostname_file = "/etc/hostname";
  std::string hostname_program = "hostname";  // found through PATH
};

// HOSTNAME, COMPUTERNAME, the host name file, the output of the host name program: the
// first that is UTF-8 and not blank once trimmed, cut to 64 characters; else
// "wevi-cli-host".
std::string detect_cli_hostname(const HostNameSources& sources = {});

// The last six decimal digits (leading zeros kept) of the first four bytes, read big
// endian, of SHA-256 over the label "wevi-qr-sas:", `first`, ":" and `second`.
std::string compute_cli_sas_code_6(std::string_view first, std::string_view second);

// Where the agent program may lie, in the order looked at.
struct AgentSearch {
  std::optional<std::filesystem::path> exe_dir;  // the running executable's folder
  std::vector<std::filesystem::path> system_dirs{"/usr/local/bin", "/usr/bin"};
  std::optional<std::filesystem::path> home;  // "$HOME"; its ".local/bin" is looked at
  bool as_root = false;                       // then "$HOME/.local/bin" is not looked at

  // This process: /proc/self/exe, HOME, the effective user.
  static AgentSearch for_this_process(const EnvLookup& env = process_env());
};

// The first "wevi-remote-agent" of the search that is a regular executable file (links
// followed) owned by root or the effective user, which neither it nor its folder lets the
// group or others write; none otherwise. PATH is not consulted.
std::optional<std::filesystem::path> find_sibling_agent_binary(
    const AgentSearch& search = AgentSearch::for_this_process());

}  // namespace wevi_cli::auth
