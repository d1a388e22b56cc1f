#pragma once
// Results of the client's remote operations (terminals, files, transfers,
// queries and settings) and the transfer engines' inputs. The operations are
// methods of `WrpZivaraClient` (client.hpp); the engines are free functions
// over a call function (transfers.hpp), so they can be driven without a host.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/content/system_telemetry.hpp"
#include "proto/content/terminal_summary.hpp"
#include "proto/content/ui_node.hpp"
#include "proto/event/terminal_events.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/display_size.hpp"
#include "proto/wire/term_packet.hpp"

namespace wevi_zivara::client {

struct ZivaraTerminalAttachment {
  wevi_proto::ZivaraTerminalSummary summary;
  std::string hydrate_mode;  // the host's word, passed through
  std::uint16_t term_num = 0;
  std::vector<std::uint8_t> initial_output;  // empty when the host's base64 did not decode
};

struct ZivaraExecResult {
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};

struct TerminalExitReport {
  std::optional<std::int32_t> exit_code;
  std::string reason;
};

struct TerminalOutputDrain {
  std::optional<std::uint64_t> acked_offset;  // end of the last chunk taken, acknowledged to the host
  std::vector<std::uint8_t> data;
  std::optional<TerminalExitReport> exit;
};

struct ZivaraUiTree {
  std::string root_window;
  std::uint32_t monitor_width = 0;
  std::uint32_t monitor_height = 0;
  std::vector<wevi_proto::UiNodeSummary> nodes;
  bool truncated = false;
};

struct ZivaraDisplayModes {
  wevi_proto::DisplaySize current;
  wevi_proto::DisplaySize original;
  std::vector<wevi_proto::DisplayResolutionOption> modes;
};

struct ZivaraSnapshotPng {
  std::optional<std::uint64_t> dhash64;
  std::string png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;  // the PNG's width when the host sent 0
  std::uint32_t source_height = 0;
  std::uint32_t frame_seq = 0;
};

// Transfer progress: (bytes done, total bytes), called from the transfer's
// own task, never under a lock.
using TransferProgress = std::function<void(std::uint64_t, std::uint64_t)>;

struct UploadArgs {
  std::string target_id;
  std::string local_path;
  std::optional<std::string> file_name;  // override of the local name
  std::optional<std::string> dest_dir;
  std::optional<std::string> transfer_kind;  // "file" for pushes, none for packages
  bool auto_launch = false;
  bool mcp_origin = false;
};
struct UploadOutcome {
  std::string detail;
  std::optional<std::string> package_name;
  bool instant_dedup_hit = false;
};

struct DownloadArgs {
  std::string target_id;
  std::string remote_path;
  std::string local_dir;
  std::optional<std::string> file_name;  // override of the host's name
  bool mcp_origin = false;
  // Only the file's first bytes, at most this many; the digest checks whole files only.
  std::optional<std::uint64_t> max_bytes;
};
struct DownloadOutcome {
  std::string local_path;
  std::uint64_t total_bytes = 0;
};

// The reply wait of exec_command: timeout_ms/1000 within 2..302 s plus 8 s;
// 38 s without a timeout.
std::uint64_t exec_reply_wait_secs(std::optional<std::uint64_t> timeout_ms);

}  // namespace wevi_zivara::client
