#include "proto/target/terminal_caps.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

std::string default_tcp_tunnel_scope() { return "disabled"; }

using Terminal = TerminalTargetCapabilities;
WEVI_JSON_RECORD_IMPL(TerminalTargetCapabilities, "TerminalTargetCapabilities", Positional::Yes,
                      required("pty_backend", &Terminal::pty_backend),
                      required("available_shells", &Terminal::available_shells),
                      required("default_shell", &Terminal::default_shell),
                      required("supports_session_persistence", &Terminal::supports_session_persistence),
                      required("supports_exec_command", &Terminal::supports_exec_command),
                      required("supports_loopback_tunnel", &Terminal::supports_loopback_tunnel),
                      required("filesystem_scope", &Terminal::filesystem_scope),
                      defaulted("mux_available", &Terminal::mux_available, false),
                      defaulted("mux_version", &Terminal::mux_version, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("supports_local_co_view", &Terminal::supports_local_co_view, false),
                      defaulted("supports_tcp_tunnel", &Terminal::supports_tcp_tunnel, false),
                      defaulted("tcp_tunnel_scope", &Terminal::tcp_tunnel_scope, default_tcp_tunnel_scope()),
                      defaulted("known_paths", &Terminal::known_paths, std::nullopt, Emit::OmitIfAbsent))

TerminalTargetCapabilities TerminalTargetCapabilities::for_node_kind(ZivaraNodeKind kind,
                                                                     std::string_view filesystem_scope) {
  using K = ZivaraNodeKind;
  TerminalTargetCapabilities caps;
  caps.pty_backend = kind == K::WindowsDesktop ? "windows_conpty" : "unix_pty";
  switch (kind) {
    case K::WindowsDesktop:
      caps.available_shells = {"powershell", "pwsh", "cmd", "wsl"};
      break;
    case K::MacOsDesktop:
      caps.available_shells = {"zsh", "bash", "sh"};
      break;
    default:
      caps.available_shells = {"bash", "zsh", "sh"};
      break;
  }
  caps.default_shell = caps.available_shells.front();
  caps.supports_session_persistence = true;
  caps.supports_exec_command = true;
  caps.supports_loopback_tunnel = true;
  caps.filesystem_scope = std::string(filesystem_scope);
  caps.supports_local_co_view = kind == K::MacOsDesktop || kind == K::LinuxDesktop;
  caps.supports_tcp_tunnel =
      kind == K::WindowsDesktop || kind == K::MacOsDesktop || kind == K::LinuxDesktop || kind == K::LinuxServer;
  caps.tcp_tunnel_scope = caps.supports_tcp_tunnel ? "routable" : default_tcp_tunnel_scope();
  return caps;
}

}  // namespace wevi_proto
