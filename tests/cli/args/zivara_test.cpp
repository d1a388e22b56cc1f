// The words after `zivara`: sub-command choice, shared scanning rules, and the session,
// shell, file and tunnel sub-commands.
#include <gtest/gtest.h>

#include "cli/args/zivara.hpp"
#include "grammar_support.hpp"

namespace wevi_cli::args::zivara_test {

Parsed<ZivaraCommand> parse(const Argv& a) { return parse_zivara_subcommand(a); }

template <class T>
T record(const Argv& a) {
  const auto parsed = parse(a);
  if (!parsed) ADD_FAILURE() << testing::PrintToString(a.texts) << ": " << parsed.error();
  if (!parsed || !std::holds_alternative<T>(*parsed)) {
    ADD_FAILURE() << testing::PrintToString(a.texts) << ": another record";
    return T{};
  }
  return std::get<T>(*parsed);
}

template <class T>
T tunnel_record(const Argv& a) {
  const auto t = record<zivara::Tunnel>(a);
  EXPECT_TRUE(std::holds_alternative<T>(t.command)) << testing::PrintToString(a.texts);
  return std::holds_alternative<T>(t.command) ? std::get<T>(t.command) : T{};
}

TEST(ZivaraGrammar, HelpForms) {
  const Argv cases[] = {{},
                        {"help", "whatever", "--bogus"},
                        {"-h"},
                        {"--help"},
                        {"connect", "h", "--help"},
                        {"exec", "-h", "ls"},
                        {"cp", "--help=1"},
                        {"tunnel", "open", "-h"},
                        {"tunnel", "list", "--help"},
                        {"tunnel", "close", "-h"},
                        {"devices", "-h"},
                        {"forward", "-h"}};
  for (const auto& a : cases) EXPECT_EQ(parse(a), ZivaraCommand(zivara::Help{})) << testing::PrintToString(a.texts);
}

TEST(ZivaraGrammar, ErrorsBeforeHelpWinAndUnknownWords) {
  const struct {
    Argv args;
    const char* message;
  } cases[] = {
      {{"frob"}, "unknown remote subcommand 'frob'; run 'wevi-remote remote --help'"},
      {{"Connect"}, "unknown remote subcommand 'Connect'; run 'wevi-remote remote --help'"},
      {{"connect", "--bogus", "-h"}, "unknown option '--bogus' for 'wevi remote connect'"},
      {{"list", "x"}, "unknown option 'x' for 'wevi remote devices'"},
      {{"devices", "--json=1"}, "unknown option '--json=1' for 'wevi remote devices'"},
      {{"disconnect", "--x=1"}, "unknown option '--x' for 'wevi remote disconnect'"},
      {{"ls", "-l"}, "unknown option '-l' for 'wevi remote ls'"},
      {{"sys", "-f"}, "unknown option '-f' for 'wevi remote sys'"},
      {{"cp", "--force"}, "unknown option '--force' for 'wevi remote cp'"},
      {{"forward", "--json"}, "unknown option '--json' for 'wevi remote forward'"},
      {{"forward", "-L-1:h:2"}, "unknown option '-L-1:h:2' for 'wevi remote forward'"},
      {{"tunnel", "list", "extra"}, "unknown option 'extra' for 'wevi remote tunnel list'"},
      {{"tunnel", "open", "-L8080:db:5432"}, "unknown option '-L8080:db:5432' for 'wevi remote tunnel open'"},
      {{"tunnel", "close", "--x"}, "unknown option '--x' for 'wevi remote tunnel close'"},
      {{"tunnel", "shut"}, "unknown tunnel subcommand 'shut'; expected open|list|close"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.args)), c.message) << testing::PrintToString(c.args.texts);
}

TEST(ZivaraGrammar, DevicesAndConnect) {
  EXPECT_TRUE(record<zivara::Devices>({"list", "--json"}).json);
  EXPECT_FALSE(record<zivara::Devices>({"devices"}).json);
  EXPECT_EQ(record<zivara::Connect>({"connect", "a", "--host", "b"}).host, "b");
  EXPECT_EQ(record<zivara::Connect>({"connect", "--host=h=1"}).host, "h=1");
  const auto c = record<zivara::Connect>({"connect", "--host", "--json"});
  EXPECT_EQ(c.host, "--json");
  EXPECT_FALSE(c.json);
  EXPECT_EQ(record<zivara::Connect>({"connect", " h "}).host, " h ");
  EXPECT_EQ(record<zivara::Connect>({"connect", "h", "--ttl", "90"}).ttl_ms, 90000u);
  EXPECT_EQ(record<zivara::Connect>({"connect", "h", "--ttl-ms", "90"}).ttl_ms, 90u);
  EXPECT_EQ(record<zivara::Connect>({"connect", "h", "--ttl=1m"}).ttl_ms, 60000u);
  zivara::Connect full{"h", "operate", 120000, "view", true, true, false};
  EXPECT_EQ(record<zivara::Connect>(
                {"connect", "--mode", "operate", "--fallback-mode=view", "--wait-pin=0", "h", "--json", "--ttl", "2m"}),
            full);
  EXPECT_FALSE(record<zivara::Connect>({"connect", "h"}).trust) << "nothing asks for trust unless told";
  EXPECT_TRUE(record<zivara::Connect>({"connect", "h", "--trust"}).trust);
  const std::string usage =
      "usage: wevi remote connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin] "
      "[--trust]";
  const struct {
    Argv args;
    std::string message;
  } errors[] = {
      {{"connect", "--host", "a", "b"}, "unexpected extra argument 'b' for 'wevi remote connect'"},
      {{"connect", "a", "b=c"}, "unexpected extra argument 'b=c' for 'wevi remote connect'"},
      {{"connect", "  "}, usage},
      {{"connect"}, usage},
      {{"connect", "--host="}, usage},
      {{"connect", "h", "--ttl"}, "missing value after '--ttl'"},
      {{"connect", "h", "--ttl-ms"}, "missing value after '--ttl'"},
      {{"connect", "h", "--fallback-mode"}, "missing value after '--fallback'"},
      {{"connect", "h", "--ttl", "soon"}, "invalid duration 'soon' (examples: 500ms, 30s, 5m)"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

TEST(ZivaraGrammar, DisconnectAndMode) {
  EXPECT_EQ(record<zivara::Disconnect>({"disconnect", "a", "b"}).host, "b");
  EXPECT_EQ(record<zivara::Disconnect>({"disconnect", "a", "--host", "c"}).host, "c");
  EXPECT_EQ(record<zivara::Disconnect>({"disconnect"}), zivara::Disconnect{});
  const zivara::Mode mode{"operate", "h", 5000, "view", true};
  EXPECT_EQ(record<zivara::Mode>({"mode", "--host", "h", "operate", "--ttl", "5", "--fallback", "view", "--json"}),
            mode);
  EXPECT_EQ(record<zivara::Mode>({"mode", "OPERATE"}).mode, "OPERATE");
  EXPECT_EQ(error_of(parse(Argv{"mode", "operate", "background"})),
            "unexpected extra argument 'background' for 'wevi remote mode'");
  EXPECT_EQ(error_of(parse(Argv{"mode"})),
            "usage: wevi remote mode <view|background|operate> [--host <id>] [--ttl 120s]");
}

TEST(ZivaraGrammar, ExecCommandWordsAndDashes) {
  const struct {
    Argv args;
    std::optional<std::string> command;
    std::vector<std::string> rest;
    bool json;
  } cases[] = {
      {{"exec", "ls", "-la", "--json"}, "ls", {"-la", "--json"}, false},
      {{"exec", "--json", "--", "-v"}, "-v", {}, true},
      {{"exec", "ls", "--", "a", "--", "b"}, "ls", {"a", "--", "b"}, false},
      {{"exec", "--", "-la", "--", "x"}, "-la", {"--", "x"}, false},
      {{"exec", "grep", "--mcp", "-h", "--host", "f"}, "grep", {"--mcp", "-h", "--host", "f"}, false},
      {{"exec", "--pwsh-file", "s.ps1"}, std::nullopt, {}, false},
      {{"exec", "--pwsh-file", "s.ps1", "--"}, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    const auto e = record<zivara::Exec>(c.args);
    EXPECT_EQ(e.command, c.command) << testing::PrintToString(c.args.texts);
    EXPECT_EQ(e.args, c.rest) << testing::PrintToString(c.args.texts);
    EXPECT_EQ(e.json, c.json) << testing::PrintToString(c.args.texts);
  }
  const auto full =
      record<zivara::Exec>({"exec", "--host", "h", "--cwd=/w", "--shell", "bash", "--timeout", "2", "--lease-mode",
                            "background", "--stdin", "-e", "A=1", "--env= X =a=b", "--env", "A=", "run"});
  EXPECT_EQ(full.host, "h");
  EXPECT_EQ(full.cwd, "/w");
  EXPECT_EQ(full.shell, "bash");
  EXPECT_EQ(full.timeout_ms, 2000u);
  EXPECT_EQ(full.lease_mode, "background");
  EXPECT_TRUE(full.read_stdin);
  const std::vector<std::pair<std::string, std::string>> env = {{"A", "1"}, {"X", "a=b"}, {"A", ""}};
  EXPECT_EQ(full.env, env);
  EXPECT_EQ(record<zivara::Exec>({"exec", "--timeout-ms", "2", "x"}).timeout_ms, 2u);
  const char* requires_text = "wevi remote exec requires a command or --pwsh-file <path.ps1>";
  const struct {
    Argv args;
    std::string message;
  } errors[] = {
      {{"exec"}, requires_text},
      {{"exec", "--"}, requires_text},
      {{"exec", "--json"}, requires_text},
      {{"exec", "-la"}, "unknown option '-la' for 'wevi remote exec'"},
      {{"exec", "-e", "A", "cmd"}, "--env expects KEY=VALUE, got 'A'"},
      {{"exec", "-e", " =1", "cmd"}, "invalid empty variable name in --env ' =1'"},
      {{"exec", "--lease"}, "missing value after '--lease'"},
      {{"exec", "--lease-mode"}, "missing value after '--lease'"},
      {{"exec", "-e"}, "missing value after '--env'"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

TEST(ZivaraGrammar, CopyEndpointsAndDirections) {
  const auto up = record<zivara::Cp>({"cp", "-r", "./a", "remote:/tmp", "--host", "h", "--lease", "background"});
  EXPECT_EQ(up.src, CopyEndpoint(LocalPath{"./a"}));
  EXPECT_EQ(up.dst, CopyEndpoint(ZivaraPath{"/tmp"}));
  EXPECT_TRUE(up.recursive);
  EXPECT_EQ(up.host, "h");
  EXPECT_EQ(up.lease_mode, "background");
  const auto dashed = record<zivara::Cp>({"cp", "--", "-x", "remote:/tmp"});
  EXPECT_EQ(dashed.src, CopyEndpoint(LocalPath{"-x"}));
  EXPECT_EQ(dashed.dst, CopyEndpoint(ZivaraPath{"/tmp"}));
  EXPECT_EQ(record<zivara::Cp>({"cp", "@zivara:", "b", "-R"}).src, CopyEndpoint(ZivaraPath{"."}));
  const std::string usage =
      "usage: wevi remote cp [--host <id>] [--lease background] [-r] <src> <dst> (prefix remote side with 'remote:')";
  const struct {
    Argv args;
    std::string message;
  } errors[] = {
      {{"cp", "a", "b"}, "either <src> or <dst> must be prefixed with 'remote:' (e.g. remote:~/app.tar.gz)"},
      {{"cp", "remote:a", "zivara:b"}, "cannot copy remote-to-remote directly; one endpoint must be local"},
      {{"cp", "a"}, usage},
      {{"cp"}, usage},
      {{"cp", "a", "b", "remote:c"}, usage},
      {{"cp", " ", "remote:c"}, "copy path argument must not be empty"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

TEST(ZivaraGrammar, LsAndSys) {
  EXPECT_EQ(record<zivara::Ls>({"ls", "remote:/var/log"}).path, "/var/log");
  EXPECT_EQ(record<zivara::Ls>({"ls", "zivara:/var/log"}).path, "/var/log");
  EXPECT_EQ(record<zivara::Ls>({"ls", "@zivara:/x"}).path, "/x");
  EXPECT_EQ(record<zivara::Ls>({"ls", "@remote:"}).path, "");
  EXPECT_EQ(record<zivara::Ls>({"ls", "remote:remote:/x"}).path, "remote:/x");
  EXPECT_EQ(record<zivara::Ls>({"ls", "Remote:/x"}).path, "Remote:/x");
  EXPECT_EQ(record<zivara::Ls>({"ls", "a", "b"}).path, "b");
  EXPECT_EQ(record<zivara::Ls>({"ls", "/data/a=b"}).path, "/data/a=b");
  EXPECT_EQ(record<zivara::Ls>({"ls", "--host=h=1"}).host, "h=1");
  EXPECT_TRUE(record<zivara::Ls>({"ls", "--json=1"}).json);
  EXPECT_EQ(record<zivara::Ls>({"ls"}).path, std::nullopt);
  EXPECT_EQ(record<zivara::Sys>({"sys", " LOCK "}).action, "lock_screen");
  EXPECT_EQ(record<zivara::Sys>({"sys", "Sleep"}).action, "sleep");
  EXPECT_EQ(record<zivara::Sys>({"sys", "reboot", "--host", "h"}).action, "reboot");
  EXPECT_EQ(record<zivara::Sys>({"sys", "lock", "home"}).action, "home");
  EXPECT_EQ(record<zivara::Sys>({"sys", "  "}).action, "");
  EXPECT_EQ(error_of(parse(Argv{"sys", "--json"})),
            "usage: wevi remote sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [--host <id>]");
}

TEST(ZivaraGrammar, ForwardCollectsSpecifications) {
  const auto f = record<zivara::Forward>(
      {"forward", "8080:db:5432", "-L9000:web:80", "-L=1:a:2", "--local-forward", "3:b:4", "-L", "5:c:6"});
  const std::vector<ForwardSpec> expected = {{"127.0.0.1", 8080, "db", 5432},
                                             {"127.0.0.1", 9000, "web", 80},
                                             {"127.0.0.1", 1, "a", 2},
                                             {"127.0.0.1", 3, "b", 4},
                                             {"127.0.0.1", 5, "c", 6}};
  EXPECT_EQ(f.forwards, expected);
  EXPECT_EQ(record<zivara::Forward>({"forward", "--host", "h", "[::1]:1:h:2"}).host, "h");
  EXPECT_EQ(error_of(parse(Argv{"forward", "--host", "h"})),
            "usage: wevi remote forward [--host <id>] -L [bind_ip:]<local_port>:<zivara_host>:<zivara_port>");
  EXPECT_EQ(error_of(parse(Argv{"forward", "-L"})), "missing value after '-L'");
  EXPECT_EQ(error_of(parse(Argv{"forward", "--local-forward"})), "missing value after '-L'");
  EXPECT_EQ(error_of(parse(Argv{"forward", "-L=", "1:a:2"})), "empty -L port-forward specification");
  EXPECT_EQ(error_of(parse(Argv{"forward", "0.0.0.0:1:h:2"})),
            "INVALID_ARGUMENT: non-loopback bind_ip '0.0.0.0' in '0.0.0.0:1:h:2' is forbidden; use a loopback "
            "address (127.0.0.1, ::1, or localhost)");
}

TEST(ZivaraGrammar, TunnelSubcommands) {
  EXPECT_EQ(tunnel_record<tunnel::List>({"tunnel"}), tunnel::List{});
  EXPECT_EQ(tunnel_record<tunnel::List>({"tunnel", "ls", "--host=h", "--json"}), (tunnel::List{"h", true}));
  const auto open = tunnel_record<tunnel::Open>({"tunnel", "open", "--remote-host", "db", "--remote-port", "5432"});
  EXPECT_EQ(open, (tunnel::Open{"127.0.0.1", 0, "db", 5432, std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(
      tunnel_record<tunnel::Open>({"tunnel", "open", "--remote-host", "db", "--remote-port", "+1", "--local-port", "0",
                                   "--bind-ip", "[::1]", "--label", "l", "--ttl", "90s", "--host", "h", "--json"}),
      (tunnel::Open{"::1", 0, "db", 1, 90, "l", "h", true}));
  EXPECT_EQ(tunnel_record<tunnel::Open>({"tunnel", "open", "1:x:2", "--ttl-secs", "1500ms"}).ttl_secs, 1u);
  EXPECT_EQ(tunnel_record<tunnel::Open>({"tunnel", "open", "1:x:2", "--ttl", "2"}).ttl_secs, 2u);
  EXPECT_EQ(tunnel_record<tunnel::Open>(
                {"tunnel", "open", "8080:db:5432", "--remote-host", "x", "--remote-port", "1", "--bind-ip", "0.0.0.0"}),
            (tunnel::Open{"127.0.0.1", 8080, "db", 5432, std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(tunnel_record<tunnel::Open>({"tunnel", "open", "1:a:2", "-L", "3:b:4"}).zivara_host, "b");
  EXPECT_EQ(tunnel_record<tunnel::Close>({"tunnel", "close", "a", "b"}).tunnel_id, "b");
  EXPECT_TRUE(tunnel_record<tunnel::Close>({"tunnel", "close", "--all"}).all);
  EXPECT_EQ(tunnel_record<tunnel::Close>({"tunnel", "close", "--tunnel-id", "t", "--host", "h"}),
            (tunnel::Close{"t", false, "h", false}));
  const std::string open_usage =
      "usage: wevi remote tunnel open [-L [bind_ip:]local_port:zivara_host:zivara_port | --remote-host H "
      "--remote-port P]";
  const struct {
    Argv args;
    std::string message;
  } errors[] = {
      {{"tunnel", "open"}, open_usage},
      {{"tunnel", "open", "--remote-host", "db"}, open_usage},
      {{"tunnel", "open", "--remote-port", "1"}, open_usage},
      {{"tunnel", "open", "--remote-port", "0"}, "invalid --remote-port '0'"},
      {{"tunnel", "open", "--remote-port", " 1"}, "invalid --remote-port ' 1'"},
      {{"tunnel", "open", "--local-port", "65536"}, "invalid --local-port '65536'"},
      {{"tunnel", "open", "--remote-host", "db", "--remote-port", "1", "--bind-ip", "0.0.0.0"},
       "INVALID_ARGUMENT: non-loopback bind_ip '0.0.0.0' in '--bind-ip' is forbidden; use a loopback address "
       "(127.0.0.1, ::1, or localhost)"},
      {{"tunnel", "open", "--ttl"}, "missing value after '--ttl'"},
      {{"tunnel", "open", "--ttl-secs", "x"}, "invalid duration 'x' (examples: 500ms, 30s, 5m)"},
      {{"tunnel", "close"}, "usage: wevi remote tunnel close <tunnel_id> | --all"},
  };
  for (const auto& e : errors) EXPECT_EQ(error_of(parse(e.args)), e.message) << testing::PrintToString(e.args.texts);
}

}  // namespace wevi_cli::args::zivara_test
