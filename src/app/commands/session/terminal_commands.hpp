// The terminal requests of a connected host: open a terminal, attach to one
// that runs, detach from it, rename, list and close them, ask whether
// terminals can be used on a target now, prove the host's security code while
// its screen is locked, and show a terminal in a window on the host's own
// desktop. Each looks the host's client up with `get_client` first, runs on
// the asynchronous runtime and waits only for the client operation's reply
// (15 s for open and attach, 12 s for the access check and the co-view
// window, 10 s for the others). Input, resize, signals and the output drain
// are the synchronous commands of session_commands.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/content/terminal_summary.hpp"
#include "proto/event/terminal_events.hpp"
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

// Whether terminals can be used on a target now, as the host answered; the
// UI reads every key, so an absent version or hint is written as null.
struct ZivaraTerminalEnvView {
  std::string target_id;
  bool ready = false;
  // "wevi-mux" (persistent terminals), "native-pty" or "disabled".
  std::string mux_backend;
  std::optional<std::string> mux_version;
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool user_logged_in = false;
  bool screen_locked = false;
  bool access_verified = false;
  bool supports_local_co_view = false;
  std::string os_platform;
  // The code that blocks terminals ("PERM_TERMINAL_DISABLED", "HOST_USER_NOT_LOGGED_IN", "HOST_SCREEN_LOCKED").
  std::optional<std::string> hint;
  friend bool operator==(const ZivaraTerminalEnvView&, const ZivaraTerminalEnvView&) = default;
};
WEVI_JSON_RECORD(ZivaraTerminalEnvView);

// The outcome of a security-code check: "verified", "TERM_VERIFY_FAILED" with
// the failed attempts so far, or "TERM_VERIFY_RATE_LIMITED" once they ran out;
// answered to the page as the host sent it.
using ZivaraTerminalAccessView = wevi_proto::event::TerminalAccessResult;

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
// This session no longer gets the terminal's output; the terminal runs on.
// The host's terminals after the detach.
CommandResult<TerminalList> detach_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                   std::string target_id, std::string term_id);
// Absent or blank `custom_title`: the terminal shows its default name again.
// The host's terminals after the rename.
CommandResult<TerminalList> rename_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                   std::string target_id, std::string term_id,
                                                   std::optional<std::string> custom_title);
CommandResult<ZivaraTerminalEnvView> check_zivara_terminal_environment(const ZivaraAppState& state, std::string host_id,
                                                                       std::string target_id);
// Absent `unlock_desktop`: false. A wrong code is an answer, not an error.
CommandResult<ZivaraTerminalAccessView> verify_zivara_terminal_access(const ZivaraAppState& state, std::string host_id,
                                                                      std::string target_id, std::string credential,
                                                                      std::optional<bool> unlock_desktop);
// The id of the terminal the host now shows on its own desktop.
CommandResult<std::string> open_zivara_local_terminal_co_view(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string term_id);

}  // namespace wevi_zivara_app_lib::commands
