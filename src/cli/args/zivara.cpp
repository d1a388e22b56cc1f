#include "cli/args/zivara.hpp"

#include "cli/args/scan.hpp"

namespace wevi_cli::args {

namespace {

using detail::fail;
using detail::Fault;
using detail::Scan;

std::string extra_argument(std::string_view arg, std::string_view command) {
  return "unexpected extra argument '" + std::string(arg) + "' for 'wevi remote " + std::string(command) + "'";
}

Parsed<ZivaraCommand> parse_devices(Words args) {
  zivara::Devices devices;
  // Words are compared whole: "--json=1" is no option here.
  for (const auto arg : args) {
    if (!option_listed("devices", arg))
      return fail("unknown option '" + std::string(arg) + "' for 'wevi remote devices'");
    if (arg == "-h" || arg == "--help") return zivara::Help{};
    if (arg == "--json") devices.json = true;
  }
  return devices;
}

Parsed<ZivaraCommand> parse_connect(Words args) {
  zivara::Connect connect;
  std::optional<std::string> host;
  for (Scan s{args, "connect"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (w == "--host")
      fault = s.text(host, "--host");
    else if (w == "--mode")
      fault = s.text(connect.mode, "--mode");
    else if (w == "--ttl" || w == "--ttl-ms")
      fault = s.duration(connect.ttl_ms, "--ttl", w == "--ttl");
    else if (w == "--fallback" || w == "--fallback-mode")
      fault = s.text(connect.fallback_mode, "--fallback");
    else if (w == "--wait-pin")
      connect.wait_pin = true;
    else if (w == "--trust")
      connect.trust = true;
    else if (w == "--json")
      connect.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else if (host)
      fault = extra_argument(s.arg(), "connect");
    else
      host = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  if (!host || trim(*host).empty())
    return fail(
        "usage: wevi remote connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin] "
        "[--trust]");
  connect.host = std::move(*host);
  return connect;
}

Parsed<ZivaraCommand> parse_disconnect(Words args) {
  zivara::Disconnect disconnect;
  for (Scan s{args, "disconnect"}; s.more(); ++s.i) {
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (s.word() == "--host")
      fault = s.text(disconnect.host, "--host");
    else if (s.word() == "--json")
      disconnect.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      disconnect.host = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  return disconnect;
}

Parsed<ZivaraCommand> parse_mode(Words args) {
  zivara::Mode mode;
  std::optional<std::string> word;
  for (Scan s{args, "mode"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (w == "--host")
      fault = s.text(mode.host, "--host");
    else if (w == "--ttl" || w == "--ttl-ms")
      fault = s.duration(mode.ttl_ms, "--ttl", w == "--ttl");
    else if (w == "--fallback" || w == "--fallback-mode")
      fault = s.text(mode.fallback_mode, "--fallback");
    else if (w == "--json")
      mode.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else if (word)
      fault = extra_argument(s.arg(), "mode");
    else
      word = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  if (!word) return fail("usage: wevi remote mode <view|background|operate> [--host <id>] [--ttl 120s]");
  mode.mode = std::move(*word);
  return mode;
}

Fault add_env(zivara::Exec& exec, const std::string& value) {
  const auto eq = value.find('=');
  if (eq == std::string::npos) return "--env expects KEY=VALUE, got '" + value + "'";
  const auto name = trim(std::string_view(value).substr(0, eq));
  if (name.empty()) return "invalid empty variable name in --env '" + value + "'";
  exec.env.emplace_back(std::string(name), value.substr(eq + 1));
  return std::nullopt;
}

Parsed<ZivaraCommand> parse_exec(Words args) {
  zivara::Exec exec;
  Scan s{args, "exec"};
  bool options_ended = false;  // by a "--" before the command word
  for (; s.more() && !exec.command; ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (s.arg() == "--") {
      options_ended = true;
      if (++s.i < args.size()) exec.command = std::string(args[s.i]);
      continue;
    }
    if (s.is_help()) return zivara::Help{};
    if (w == "--host")
      fault = s.text(exec.host, "--host");
    else if (w == "--cwd")
      fault = s.text(exec.cwd, "--cwd");
    else if (w == "--shell")
      fault = s.text(exec.shell, "--shell");
    else if (w == "--pwsh-file")
      fault = s.text(exec.pwsh_file, "--pwsh-file");
    else if (w == "--env" || w == "-e") {
      std::optional<std::string> value;
      fault = s.text(value, "--env");
      if (!fault) fault = add_env(exec, *value);
    } else if (w == "--timeout" || w == "--timeout-ms")
      fault = s.duration(exec.timeout_ms, "--timeout", w == "--timeout");
    else if (w == "--lease" || w == "--lease-mode")
      fault = s.text(exec.lease_mode, "--lease");
    else if (w == "--stdin")
      exec.read_stdin = true;
    else if (w == "--json")
      exec.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      exec.command = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  // After the command word everything belongs to the remote command; its first "--" is
  // dropped unless one already ended the options.
  bool dash_dropped = options_ended;
  for (; s.more(); ++s.i) {
    if (s.arg() == "--" && !dash_dropped) {
      dash_dropped = true;
      continue;
    }
    exec.args.emplace_back(s.arg());
  }
  if (!exec.command && !exec.pwsh_file) return fail("wevi remote exec requires a command or --pwsh-file <path.ps1>");
  return exec;
}

Parsed<ZivaraCommand> parse_cp(Words args) {
  zivara::Cp cp;
  std::vector<std::string_view> paths;
  bool positional_only = false;
  for (Scan s{args, "cp"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    if (positional_only) {
      paths.push_back(s.arg());
      continue;
    }
    if (s.arg() == "--") {
      positional_only = true;
      continue;
    }
    if (s.is_help()) return zivara::Help{};
    if (w == "--host")
      fault = s.text(cp.host, "--host");
    else if (w == "--lease" || w == "--lease-mode")
      fault = s.text(cp.lease_mode, "--lease");
    else if (w == "-r" || w == "-R" || w == "--recursive")
      cp.recursive = true;
    else if (w == "--json")
      cp.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      paths.push_back(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  if (paths.size() != 2)
    return fail(
        "usage: wevi remote cp [--host <id>] [--lease background] [-r] <src> <dst> (prefix remote side with "
        "'remote:')");
  auto src = parse_copy_endpoint(paths[0]);
  if (!src) return fail(src.error());
  auto dst = parse_copy_endpoint(paths[1]);
  if (!dst) return fail(dst.error());
  const bool src_remote = std::holds_alternative<ZivaraPath>(*src);
  const bool dst_remote = std::holds_alternative<ZivaraPath>(*dst);
  if (src_remote && dst_remote) return fail("cannot copy remote-to-remote directly; one endpoint must be local");
  if (!src_remote && !dst_remote)
    return fail("either <src> or <dst> must be prefixed with 'remote:' (e.g. remote:~/app.tar.gz)");
  cp.src = std::move(*src);
  cp.dst = std::move(*dst);
  return cp;
}

Parsed<ZivaraCommand> parse_ls(Words args) {
  zivara::Ls ls;
  for (Scan s{args, "ls"}; s.more(); ++s.i) {
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (s.word() == "--host")
      fault = s.text(ls.host, "--host");
    else if (s.word() == "--json")
      ls.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      ls.path = std::string(s.arg().substr(remote_prefix(s.arg()).size()));
    if (fault) return fail(std::move(*fault));
  }
  return ls;
}

Parsed<ZivaraCommand> parse_sys(Words args) {
  zivara::Sys sys;
  std::optional<std::string> action;
  for (Scan s{args, "sys"}; s.more(); ++s.i) {
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (s.word() == "--host")
      fault = s.text(sys.host, "--host");
    else if (s.word() == "--json")
      sys.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      action = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  if (!action)
    return fail("usage: wevi remote sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [--host <id>]");
  sys.action = ascii_lower(trim(*action));
  if (sys.action == "lock") sys.action = "lock_screen";
  return sys;
}

Parsed<ZivaraCommand> parse_forward(Words args) {
  zivara::Forward forward;
  for (Scan s{args, "forward"}; s.more(); ++s.i) {
    const auto arg = s.arg();
    Fault fault;
    std::optional<std::string> value;
    if (arg.size() >= 3 && arg.starts_with("-L") && arg[2] != '-')
      value = std::string(arg.substr(arg[2] == '=' ? 3 : 2));
    else if (s.is_help())
      return zivara::Help{};
    else if (s.word() == "-L" || s.word() == "--local-forward")
      fault = s.text(value, "-L");
    else if (s.word() == "--host")
      fault = s.text(forward.host, "--host");
    else if (s.is_option())
      fault = s.unknown();
    else
      value = std::string(arg);
    if (!fault && value) {
      auto parsed = parse_forward_spec(*value);
      if (!parsed) return fail(parsed.error());
      forward.forwards.push_back(std::move(*parsed));
    }
    if (fault) return fail(std::move(*fault));
  }
  if (forward.forwards.empty())
    return fail("usage: wevi remote forward [--host <id>] -L [bind_ip:]<local_port>:<zivara_host>:<zivara_port>");
  return forward;
}

Parsed<ZivaraCommand> parse_tunnel_list(Words args) {
  tunnel::List list;
  for (Scan s{args, "tunnel list"}; s.more(); ++s.i) {
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (s.word() == "--host")
      fault = s.text(list.host, "--host");
    else if (s.word() == "--json")
      list.json = true;
    else
      fault = s.unknown();
    if (fault) return fail(std::move(*fault));
  }
  return zivara::Tunnel{list};
}

Parsed<ZivaraCommand> parse_tunnel_close(Words args) {
  tunnel::Close close;
  for (Scan s{args, "tunnel close"}; s.more(); ++s.i) {
    Fault fault;
    if (s.is_help()) return zivara::Help{};
    if (s.word() == "--tunnel-id")
      fault = s.text(close.tunnel_id, "--tunnel-id");
    else if (s.word() == "--all")
      close.all = true;
    else if (s.word() == "--host")
      fault = s.text(close.host, "--host");
    else if (s.word() == "--json")
      close.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      close.tunnel_id = std::string(s.arg());
    if (fault) return fail(std::move(*fault));
  }
  if (!close.tunnel_id && !close.all) return fail("usage: wevi remote tunnel close <tunnel_id> | --all");
  return zivara::Tunnel{close};
}

Fault port_value(Scan& s, std::optional<std::uint16_t>& field, std::string_view name, bool allow_zero) {
  std::optional<std::string> value;
  if (auto fault = s.text(value, name)) return fault;
  const auto port = read_unsigned(*value, 65535);
  if (!port || (!allow_zero && *port == 0)) return "invalid " + std::string(name) + " '" + *value + "'";
  field = static_cast<std::uint16_t>(*port);
  return std::nullopt;
}

Parsed<ZivaraCommand> parse_tunnel_open(Words args) {
  tunnel::Open open;
  std::optional<ForwardSpec> forward;
  std::optional<std::string> bind_ip, remote_host;
  std::optional<std::uint16_t> local_port, remote_port;
  std::optional<std::uint64_t> ttl_ms;
  for (Scan s{args, "tunnel open"}; s.more(); ++s.i) {
    const auto w = s.word();
    Fault fault;
    std::optional<std::string> forward_text;
    if (s.is_help()) return zivara::Help{};
    if (w == "-L")
      fault = s.text(forward_text, "-L");
    else if (w == "--bind-ip")
      fault = s.text(bind_ip, "--bind-ip");
    else if (w == "--local-port")
      fault = port_value(s, local_port, "--local-port", true);
    else if (w == "--remote-host")
      fault = s.text(remote_host, "--remote-host");
    else if (w == "--remote-port")
      fault = port_value(s, remote_port, "--remote-port", false);
    else if (w == "--ttl" || w == "--ttl-secs")
      fault = s.duration(ttl_ms, "--ttl", true);
    else if (w == "--label")
      fault = s.text(open.label, "--label");
    else if (w == "--host")
      fault = s.text(open.host, "--host");
    else if (w == "--json")
      open.json = true;
    else if (s.is_option())
      fault = s.unknown();
    else
      forward_text = std::string(s.arg());
    if (!fault && forward_text) {
      auto parsed = parse_forward_spec(*forward_text);
      if (!parsed) return fail(parsed.error());
      forward = std::move(*parsed);
    }
    if (fault) return fail(std::move(*fault));
  }
  if (ttl_ms) open.ttl_secs = *ttl_ms / 1000;
  if (forward) {
    open.bind_ip = std::move(forward->bind_ip);
    open.local_port = forward->local_port;
    open.zivara_host = std::move(forward->zivara_host);
    open.zivara_port = forward->zivara_port;
    return zivara::Tunnel{open};
  }
  if (!remote_host || !remote_port)
    return fail(
        "usage: wevi remote tunnel open [-L [bind_ip:]local_port:zivara_host:zivara_port | --remote-host H "
        "--remote-port P]");
  auto bind = parse_loopback_bind_ip(bind_ip.value_or("127.0.0.1"), "--bind-ip");
  if (!bind) return fail(bind.error());
  open.bind_ip = std::move(*bind);
  open.local_port = local_port.value_or(0);
  open.zivara_host = std::move(*remote_host);
  open.zivara_port = *remote_port;
  return zivara::Tunnel{open};
}

Parsed<ZivaraCommand> parse_tunnel(Words args) {
  if (args.empty()) return zivara::Tunnel{tunnel::List{}};
  const auto word = args[0];
  const auto rest = args.subspan(1);
  if (word == "help" || word == "-h" || word == "--help") return zivara::Help{};
  if (word == "open") return parse_tunnel_open(rest);
  if (word == "list" || word == "ls") return parse_tunnel_list(rest);
  if (word == "close") return parse_tunnel_close(rest);
  return fail("unknown tunnel subcommand '" + std::string(word) + "'; expected open|list|close");
}

}  // namespace

Parsed<ZivaraCommand> parse_zivara_subcommand(Words args) {
  if (args.empty()) return zivara::Help{};
  const auto word = args[0];
  const auto rest = args.subspan(1);
  if (word == "help" || word == "-h" || word == "--help") return zivara::Help{};
  if (word == "devices" || word == "list") return parse_devices(rest);
  if (word == "connect") return parse_connect(rest);
  if (word == "disconnect") return parse_disconnect(rest);
  if (word == "mode") return parse_mode(rest);
  if (word == "exec") return parse_exec(rest);
  if (word == "cp") return parse_cp(rest);
  if (word == "ls") return parse_ls(rest);
  if (word == "sys") return parse_sys(rest);
  if (word == "forward") return parse_forward(rest);
  if (word == "tunnel") return parse_tunnel(rest);
  if (auto screen = parse_screen_subcommand(word, rest)) return std::move(*screen);
  return fail("unknown remote subcommand '" + std::string(word) + "'; run 'wevi-remote remote --help'");
}

}  // namespace wevi_cli::args
