// Params of the command execution and tunnel requests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

// "exec_command": run one command to completion. Optional fields are left
// out when none, empty lists and maps when empty.
struct ExecCommand {
  static constexpr WrpMethod kMethod = WrpMethod::ExecCommand;
  std::string req_tag;  // returned unchanged in "exec_command_result"
  std::string target_id;
  std::string command;
  std::vector<std::string> args;          // non-empty selects direct mode
  std::optional<std::string> stdin_text;  // key "stdin"
  std::optional<std::string> shell;       // "direct" / "none" select direct mode
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint32_t> max_output_bytes;
  bool mcp_origin = false;
  friend bool operator==(const ExecCommand&, const ExecCommand&) = default;
};
WEVI_JSON_RECORD(ExecCommand);

// "open_loopback_tunnel": connect to 127.0.0.1:port on the host.
struct OpenLoopbackTunnel {
  static constexpr WrpMethod kMethod = WrpMethod::OpenLoopbackTunnel;
  std::string tunnel_id;
  std::string target_id;
  std::uint16_t zivara_loopback_port = 0;
  std::optional<std::uint32_t> ttl_secs;  // left out when none
  bool mcp_origin = false;
  friend bool operator==(const OpenLoopbackTunnel&, const OpenLoopbackTunnel&) = default;
};
WEVI_JSON_RECORD(OpenLoopbackTunnel);

struct LoopbackTunnelWrite {
  static constexpr WrpMethod kMethod = WrpMethod::LoopbackTunnelWrite;
  std::string tunnel_id;
  std::string data_base64;
  bool eof = false;
  friend bool operator==(const LoopbackTunnelWrite&, const LoopbackTunnelWrite&) = default;
};
WEVI_JSON_RECORD(LoopbackTunnelWrite);

struct CloseLoopbackTunnel {
  static constexpr WrpMethod kMethod = WrpMethod::CloseLoopbackTunnel;
  std::string tunnel_id;
  friend bool operator==(const CloseLoopbackTunnel&, const CloseLoopbackTunnel&) = default;
};
WEVI_JSON_RECORD(CloseLoopbackTunnel);

// "open_tcp_tunnel": dial host:port as seen from the host and bind the
// connection to binary stream `stream_id` (never 0).
struct OpenTcpTunnel {
  static constexpr WrpMethod kMethod = WrpMethod::OpenTcpTunnel;
  std::uint32_t stream_id = 0;
  std::string target_id;
  std::string zivara_host;
  std::uint16_t zivara_port = 0;
  bool mcp_origin = false;
  friend bool operator==(const OpenTcpTunnel&, const OpenTcpTunnel&) = default;
};
WEVI_JSON_RECORD(OpenTcpTunnel);

}  // namespace wevi_proto::request
