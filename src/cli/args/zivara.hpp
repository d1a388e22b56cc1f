#pragma once
// The words after `zivara` (or `remote`): one record per sub-command.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/options.hpp"
#include "cli/args/values.hpp"

namespace wevi_cli::args {

namespace tunnel {
struct Open {
  std::string bind_ip;
  std::uint16_t local_port = 0;
  std::string zivara_host;
  std::uint16_t zivara_port = 0;
  std::optional<std::uint64_t> ttl_secs;
  std::optional<std::string> label, host;
  bool json = false;
  friend bool operator==(const Open&, const Open&) = default;
};
struct List {
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const List&, const List&) = default;
};
struct Close {
  std::optional<std::string> tunnel_id;
  bool all = false;
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const Close&, const Close&) = default;
};
}  // namespace tunnel

using TunnelSubcommand = std::variant<tunnel::Open, tunnel::List, tunnel::Close>;

namespace zivara {
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
struct Devices {
  bool json = false;
  friend bool operator==(const Devices&, const Devices&) = default;
};
struct Connect {
  std::string host;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> ttl_ms;
  std::optional<std::string> fallback_mode;
  bool wait_pin = false, json = false;
  bool trust = false;  // asks the host to trust this device from now on
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Disconnect {
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Mode {
  std::string mode;
  std::optional<std::string> host;
  std::optional<std::uint64_t> ttl_ms;
  std::optional<std::string> fallback_mode;
  bool json = false;
  friend bool operator==(const Mode&, const Mode&) = default;
};
struct Exec {
  std::optional<std::string> command;  // present, or pwsh_file is
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> host, cwd, shell, pwsh_file, lease_mode;
  std::optional<std::uint64_t> timeout_ms;
  bool read_stdin = false, json = false;  // `--stdin`
  friend bool operator==(const Exec&, const Exec&) = default;
};
struct Cp {
  CopyEndpoint src, dst;  // exactly one remote
  std::optional<std::string> host, lease_mode;
  bool recursive = false, json = false;
  friend bool operator==(const Cp&, const Cp&) = default;
};
struct Ls {
  std::optional<std::string> path, host;
  bool json = false;
  friend bool operator==(const Ls&, const Ls&) = default;
};
struct Snap {
  std::optional<std::string> host, output;
  std::optional<Rect> rect;
  std::optional<std::uint32_t> max_edge;
  std::optional<std::string> parent_token;
  bool json = false;
  friend bool operator==(const Snap&, const Snap&) = default;
};
// What the pointer commands share after their coordinates.
struct PointerTail {
  std::string coord_space = "snapshot";
  std::optional<std::string> snapshot_token, after_snap;
  std::optional<std::uint64_t> observe_ms;
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const PointerTail&, const PointerTail&) = default;
};
struct Click : PointerTail {
  double x = 0, y = 0;
  std::string button = "left";
  bool double_click = false;
  friend bool operator==(const Click&, const Click&) = default;
};
struct Drag : PointerTail {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::uint64_t duration_ms = 250;
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct Scroll : PointerTail {
  double x = 0, y = 0, dx = 0, dy = -3;
  std::string unit = "ticks";
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Key {
  std::string chord;
  std::vector<std::string> modifiers;
  std::optional<std::string> after_snap;
  std::optional<std::uint64_t> observe_ms;
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Type {
  std::string text;
  bool paste = false, crlf = false, restore_clipboard = false, enter = false;
  std::optional<std::uint64_t> sync_delay_ms;
  std::optional<std::string> after_snap;
  std::optional<std::uint64_t> observe_ms;
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const Type&, const Type&) = default;
};
struct Sys {
  std::string action;
  std::optional<std::string> host;
  bool json = false;
  friend bool operator==(const Sys&, const Sys&) = default;
};
struct Forward {
  std::vector<ForwardSpec> forwards;  // at least one
  std::optional<std::string> host;
  friend bool operator==(const Forward&, const Forward&) = default;
};
struct Tunnel {
  TunnelSubcommand command;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};
}  // namespace zivara

using ZivaraCommand =
    std::variant<zivara::Help, zivara::Devices, zivara::Connect, zivara::Disconnect, zivara::Mode, zivara::Exec,
                 zivara::Cp, zivara::Ls, zivara::Snap, zivara::Click, zivara::Drag, zivara::Scroll, zivara::Key,
                 zivara::Type, zivara::Sys, zivara::Forward, zivara::Tunnel>;

// The words after `zivara`; error texts name the command `wevi remote ...`.
Parsed<ZivaraCommand> parse_zivara_subcommand(Words args);

// The screen and input sub-commands (snap, screenshot, click, drag, scroll, key, type):
// `word` is the sub-command word, `args` the words after it. Nothing for another word.
std::optional<Parsed<ZivaraCommand>> parse_screen_subcommand(std::string_view word, Words args);

}  // namespace wevi_cli::args
