#include "proto/request/exec_params.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(ExecCommand, "ExecCommand", Positional::No, required("req_tag", &ExecCommand::req_tag),
                      required("target_id", &ExecCommand::target_id), required("command", &ExecCommand::command),
                      defaulted("args", &ExecCommand::args, std::vector<std::string>{}, Emit::OmitIfEmpty),
                      optional("stdin", &ExecCommand::stdin_text, Emit::OmitIfAbsent),
                      optional("shell", &ExecCommand::shell, Emit::OmitIfAbsent),
                      optional("cwd", &ExecCommand::cwd, Emit::OmitIfAbsent),
                      defaulted("env", &ExecCommand::env, std::map<std::string, std::string>{}, Emit::OmitIfEmpty),
                      optional("timeout_ms", &ExecCommand::timeout_ms, Emit::OmitIfAbsent),
                      optional("max_output_bytes", &ExecCommand::max_output_bytes, Emit::OmitIfAbsent),
                      defaulted("mcp_origin", &ExecCommand::mcp_origin, false))
WEVI_JSON_RECORD_IMPL(OpenLoopbackTunnel, "OpenLoopbackTunnel", Positional::No,
                      required("tunnel_id", &OpenLoopbackTunnel::tunnel_id),
                      required("target_id", &OpenLoopbackTunnel::target_id),
                      required("zivara_loopback_port", &OpenLoopbackTunnel::zivara_loopback_port),
                      optional("ttl_secs", &OpenLoopbackTunnel::ttl_secs, Emit::OmitIfAbsent),
                      defaulted("mcp_origin", &OpenLoopbackTunnel::mcp_origin, false))
WEVI_JSON_RECORD_IMPL(LoopbackTunnelWrite, "LoopbackTunnelWrite", Positional::No,
                      required("tunnel_id", &LoopbackTunnelWrite::tunnel_id),
                      required("data_base64", &LoopbackTunnelWrite::data_base64),
                      defaulted("eof", &LoopbackTunnelWrite::eof, false))
WEVI_JSON_RECORD_IMPL(CloseLoopbackTunnel, "CloseLoopbackTunnel", Positional::No,
                      required("tunnel_id", &CloseLoopbackTunnel::tunnel_id))
WEVI_JSON_RECORD_IMPL(OpenTcpTunnel, "OpenTcpTunnel", Positional::No, required("stream_id", &OpenTcpTunnel::stream_id),
                      required("target_id", &OpenTcpTunnel::target_id),
                      required("zivara_host", &OpenTcpTunnel::zivara_host),
                      required("zivara_port", &OpenTcpTunnel::zivara_port),
                      defaulted("mcp_origin", &OpenTcpTunnel::mcp_origin, false))

}  // namespace wevi_proto::request
