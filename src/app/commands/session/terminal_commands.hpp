// The terminal requests of a connected host: open a terminal, attach to one
// that runs, list and close them. Each looks the host's client up with
// `get_client` first, runs on the asynchronous runtime and waits only for the
// client operation's reply (15 s for open and attach, 10 s for list and
// close). Input, resize, signals and the output drain are the synchronous
// commands of session_commands.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/content/terminal_summary.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib {

// An opened or attached terminal: `payload_base64` (padded standard base64)
// is applied as `hydrate_mode` says: "delta" appends it, "vt_snapshot"
// repaints the screen from it.
struct ZivaraTerminalAttachedView {
  wevi_proto::ZivaraTerminalSummary summary;
  std::uint16_t term_num = 0;
  std::string hydrate_mode;
  std::string payload_base64;
  friend bool operator==(const ZivaraTerminalAttachedView&, const ZivaraTerminalAttachedView&) = default;
};
WEVI_JSON_RECORD(ZivaraTerminalAttachedView);

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {

template <class T>
using CommandResult = asio::awaitable<std::expected<T, std::string>>;
using TerminalList = std::vector<wevi_proto::ZivaraTerminalSummary>;

struct OpenTerminalArgs {
  std::string host_id;
  std::string target_id;
  std::optional<std::string> custom_title;
  std::optional<std::string> shell;
  std::uint16_t cols = 0;  // clamped to 20..400
  std::uint16_t rows = 0;  // clamped to 6..200
  std::optional<std::string> cwd;
  std::optional<bool> persistent;  // absent: persistent
};

struct AttachTerminalArgs {
  std::string host_id;
  std::string target_id;
  std::string term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Just past the last output byte the caller holds: the host may then send
  // only what followed ("delta").
  std::optional<std::uint64_t> known_offset;
};

// `state` must outlive the returned task (the dispatcher's call keeps it).
CommandResult<ZivaraTerminalAttachedView> open_zivara_terminal(const ZivaraAppState& state, OpenTerminalArgs args);
CommandResult<ZivaraTerminalAttachedView> attach_zivara_terminal(const ZivaraAppState& state, AttachTerminalArgs args);
// Absent `force_kill`: the terminal is killed. The host's terminals after the close.
CommandResult<TerminalList> close_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                  std::string target_id, std::string term_id,
                                                  std::optional<bool> force_kill);
CommandResult<TerminalList> list_zivara_terminals(const ZivaraAppState& state, std::string host_id,
                                                  std::string target_id);

}  // namespace wevi_zivara_app_lib::commands
