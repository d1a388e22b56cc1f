#include "cli/args/help.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "cli/args/auth.hpp"
#include "proto/policy/runtime_version.hpp"

namespace wevi_cli::args {

namespace {

using Examples = std::array<std::string_view, 2>;

// The texts below are formatted with {prog} (the program's name) and {prefix} (the
// enrolment-token prefix).

constexpr std::string_view kProgramPage =
    "{prog} {version} \u2014 Official Zero-GUI CLI & MCP Bridge for Wevi Zivara\n"
    "\n"
    "With no arguments {prog} opens its window: the controller (connect to another computer)\n"
    "and the host (share this computer) in one. Sharing this computer (hosting) is turned on\n"
    "in the window's Settings, which also show its PIN and access code.\n"
    "\n"
    "Data directory: $WEVI_ZIVARA_DATA_DIR when set and not empty, else\n"
    "  $HOME/.config/wevi-remote. It must belong to you and be closed to writing by group\n"
    "  and others; the program keeps it at mode 0700. The window and these commands share it.\n"
    "Ports: the host listens on 17582 (TCP and UDP) and answers LAN discovery on UDP 17588;\n"
    "  the window's MCP gateway listens on 127.0.0.1:17581, or on another free port when that\n"
    "  one is taken (kept in .mcp_port in the data directory).\n"
    "\n"
    "USAGE:\n"
    "  {prog} login [--token <{prefix}...>] [--name <name>] [--email <email>] [--allow-mcp]\n"
    "  {prog} enroll <{prefix}...> [--name <name>] [--allow-mcp]\n"
    "  {prog} logout\n"
    "  {prog} remote <subcommand> [options]\n"
    "  {prog} mcp <stdio|status|config>\n"
    "\n"
    "AUTH & DEVICE PAIRING:\n"
    "  {prog} login                   Render a terminal QR code to scan with your phone/PC & go online\n"
    "  {prog} login --token <TOKEN>   One-click zero-QR enrollment using a client-generated token\n"
    "  {prog} login --status [--json] Show current bound Wevi Cloud account & local agent status\n"
    "\n"
    "ZIVARA SUBCOMMANDS:\n"
    "  devices [--json]\n"
    "  connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin] [--trust]\n"
    "  disconnect [<host_id>]\n"
    "  mode <view|background|operate> [--host <id>] [--ttl 120s] [--fallback view|background]\n"
    "  exec [--host <id>] [--cwd <dir>] [--shell <sh>] [--pwsh-file <path.ps1>] [--stdin]\n"
    "       [--env K=V] [--timeout 60s] [--lease background] [--json] [--] <cmd> [args...]\n"
    "  cp [--host <id>] [--lease background] [-r] <src> <dst>   (use remote:<path> for remote side)\n"
    "  ls [--host <id>] [<zivara_path>] [--json]\n"
    "  snap [--host <id>] [-o /tmp/snap.png] [--rect x,y,w,h] [--max-edge 1280] [--json]\n"
    "  click <x> <y> [--host <id>] [--right|--middle|--double] [--coord-space snapshot|monitor]\n"
    "        [--after-snap <path>] [--observe-ms 350]\n"
    "  drag <x1> <y1> <x2> <y2> [--host <id>] [--duration-ms 250] [--coord-space snapshot|monitor]\n"
    "  scroll <x> <y> [--host <id>] [--dx 0] [--dy -5] [--pixels|--ticks] [--coord-space snapshot|monitor]\n"
    "  key <chord> [--host <id>] [--modifiers ctrl,shift] [--after-snap <path>]\n"
    "  type <text> [--host <id>] [--paste] [--crlf] [--sync-delay-ms 80] [--restore-clipboard] [--enter]\n"
    "  sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [--host <id>]\n"
    "  forward [--host <id>] -L [bind_ip:]<local_port>:<zivara_host>:<zivara_port> [-L ...]\n"
    "  tunnel <open|list|close> [options]\n"
    "\n"
    "MCP SUBCOMMANDS:\n"
    "  {prog} mcp stdio               Run fail-closed JSON-RPC 2.0 MCP stdio server/proxy\n"
    "  {prog} mcp status [--json]     Probe live GUI MCP gateway & local data directory status\n"
    "  {prog} mcp config [--http]     Print ready-to-paste mcpServers JSON configuration\n"
    "\n"
    "Run '{prog} <word> --help' for a word's options and examples, for example\n"
    "'{prog} login --help' or '{prog} remote connect --help'.";

constexpr OptionHelp kLogin[] = {
    {"--token, --enroll", "<{prefix}...>", "enrol with a token made by a signed-in client (a bare token works too)"},
    {"--name", "<name>", "this device's name in the account (at most 64 characters)"},
    {"--email", "<email>", "sign in with the account's email and password (the password is asked for)"},
    {"--password-stdin", "", "with --email: read the password from standard input"},
    {"--cloud-url", "<url>", "the cloud to sign in to (https://, or http:// to this computer)"},
    {"--allow-mcp", "", "ask the agent program to allow MCP control of this device"},
    {"--controller, --controller-only", "", "sign in here as a controller, never through the agent program"},
    {"--agent, --server", "", "hand the sign-in to the agent program (wevi-remote-agent) even with a display"},
    {"--status", "", "show the signed-in account and the agent's status instead"},
    {"--json", "", "with --status: print the status as one JSON line"},
};
constexpr OptionHelp kLogout[] = {
    {"--controller, --controller-only", "", "sign this command line out only; the agent program stays signed in"},
    {"--json", "", "print the result as one JSON line"},
};
constexpr OptionHelp kMcpStatus[] = {{"--json", "", "print the report as JSON"}};
constexpr OptionHelp kMcpConfig[] = {
    {"--http", "", "the gateway's HTTP endpoint and bearer token (makes the token when missing)"},
    {"--stdio", "", "an entry that starts this program with 'mcp stdio' (the default; the last of the two wins)"},
};

constexpr OptionHelp kHost = {"--host", "<id>", "the host: its id or address (default: the host of the last connect)"};
constexpr OptionHelp kJson = {"--json", "", "print the result as JSON"};
constexpr OptionHelp kTtl = {"--ttl, --ttl-ms", "<duration>",
                             "how long the mode lasts, e.g. 120s or 5m (a bare --ttl number is seconds, "
                             "a bare --ttl-ms number milliseconds)"};
constexpr OptionHelp kFallback = {"--fallback, --fallback-mode", "<view|background>",
                                  "the mode to return to when that time is over"};
constexpr OptionHelp kLease = {"--lease, --lease-mode", "<mode>",
                               "the control mode to hold while it runs (background when not given)"};
constexpr OptionHelp kAfterSnap = {"--after-snap", "<file>", "write a picture of the screen after the action"};
constexpr OptionHelp kObserve = {"--observe-ms", "<ms>", "wait this long before that picture (350)"};
constexpr OptionHelp kCoordSpace = {"--coord-space", "<snapshot|monitor>",
                                    "coordinates in the latest snapshot's pixels (default) or the screen's"};
constexpr OptionHelp kToken = {"--token, --snapshot-token", "<token>",
                               "the snapshot the coordinates belong to (default: the latest, taken when needed)"};

constexpr OptionHelp kDevices[] = {kJson};
constexpr OptionHelp kConnect[] = {
    {"--host", "<id>", "the host to connect to, in place of the bare word"},
    {"--mode", "<view|background|operate>",
     "view: watch; background: files and commands; operate: also mouse and keyboard"},
    kTtl,
    kFallback,
    {"--wait-pin", "",
     "when the host asks for its PIN: open the window's PIN prompt and wait (the --ttl, at "
     "least 5 s, else 2 minutes; Ctrl+C stops)"},
    {"--trust", "",
     "ask the host to trust this device from now on (its person chooses; without it nothing is asked and "
     "each new connect is approved again)"},
    kJson,
};
constexpr OptionHelp kDisconnect[] = {{"--host", "<id>", "the host to leave, in place of the bare word"}, kJson};
constexpr OptionHelp kMode[] = {kHost, kTtl, kFallback, kJson};
constexpr OptionHelp kExec[] = {
    kHost,
    {"--cwd", "<dir>", "the working directory on the host"},
    {"--shell", "<shell>", "the shell on the host that runs the command (with --pwsh-file: the PowerShell program)"},
    {"--pwsh-file", "<path.ps1>", "send this local PowerShell script as the shell's input"},
    {"--stdin", "", "send this command's standard input to the remote command"},
    {"--env, -e", "<KEY=VALUE>", "set a variable for the command (may be given again)"},
    {"--timeout, --timeout-ms", "<duration>",
     "the time limit, e.g. 60s (a bare --timeout number is seconds, a bare --timeout-ms number milliseconds)"},
    kLease,
    {"--json", "", "print the whole result as JSON instead of relaying the output"},
};
constexpr OptionHelp kLs[] = {kHost, kJson};
constexpr OptionHelp kCp[] = {
    kHost,
    kLease,
    {"-r, -R, --recursive", "", "copy a directory and everything in it"},
    {"--json", "", "print a summary as JSON"},
};
constexpr OptionHelp kSys[] = {kHost, {"--json", "", "accepted; the reply is printed as one JSON line either way"}};
constexpr OptionHelp kSnap[] = {
    {"-o, --output", "<file>", "where to write the PNG (default: wevi-snap-<ms>.png in $TMPDIR or /tmp)"},
    {"--rect", "<x,y,w,h>", "take only this region of the screen"},
    {"--max-edge", "<px>", "the picture's longest edge, 320 to 2560 (1280 when not given)"},
    {"--parent-token", "<token>", "measure --rect in the pixels of this earlier snapshot"},
    kHost,
    {"--json", "", "print the summary as one JSON line (path, sizes, scale, snapshot token)"},
};
constexpr OptionHelp kClick[] = {
    {"--left, --right, --middle", "", "the button (left)"},
    {"--double", "", "a double click"},
    kCoordSpace,
    kToken,
    kAfterSnap,
    kObserve,
    kHost,
    kJson,
};
constexpr OptionHelp kDrag[] = {
    {"--duration-ms", "<ms>", "how long the drag takes (250)"}, kCoordSpace, kToken, kAfterSnap, kObserve, kHost, kJson,
};
constexpr OptionHelp kScroll[] = {
    {"--dx", "<n>", "the horizontal amount (0)"},
    {"--dy", "<n>", "the vertical amount (-3 ticks, or -360 pixels)"},
    {"--pixels, --ticks", "", "the unit of --dx and --dy (ticks; a --dy of 40 or more alone means pixels)"},
    kCoordSpace,
    kToken,
    kAfterSnap,
    kObserve,
    kHost,
    kJson,
};
constexpr OptionHelp kKey[] = {
    {"--modifiers", "<list>", "modifiers held with the key, e.g. ctrl,shift"}, kAfterSnap, kObserve, kHost, kJson,
};
constexpr OptionHelp kType[] = {
    {"--paste", "", "paste the text through the clipboard instead of typing it"},
    {"--crlf", "", "send line ends as CR LF (pastes)"},
    {"--restore-clipboard", "", "put the host's clipboard back afterwards (pastes)"},
    {"--sync-delay-ms", "<ms>", "the wait between filling the clipboard and pasting (80; pastes)"},
    {"--enter", "", "press Enter afterwards"},
    kAfterSnap,
    kObserve,
    kHost,
    kJson,
};
constexpr OptionHelp kForward[] = {
    {"-L, --local-forward", "<[bind_ip:]port:host:port>",
     "listen on a loopback port here and carry its connections to host:port as the remote host sees "
     "it (may be given again; the forward alone, without -L, works too)"},
    kHost,
};
constexpr OptionHelp kTunnelOpen[] = {
    {"-L", "<[bind_ip:]port:host:port>", "the forward in one word (also without -L)"},
    {"--bind-ip", "<ip>", "the loopback address to listen on (127.0.0.1)"},
    {"--local-port", "<port>", "the local port (0: any free port)"},
    {"--remote-host", "<host>", "the host to reach, as the remote host sees it"},
    {"--remote-port", "<port>", "the port to reach there"},
    {"--ttl, --ttl-secs", "<duration>", "close the forward after this time (a bare number is seconds)"},
    {"--label", "<text>", "a label shown in the tunnel list"},
    kHost,
    kJson,
};
constexpr OptionHelp kTunnelList[] = {kHost, kJson};
constexpr OptionHelp kTunnelClose[] = {
    {"--tunnel-id", "<id>", "the forward to close, in place of the bare word"},
    {"--all", "", "close every forward"},
    kHost,
    kJson,
};

// Each grammar's name (as its scan names it) and its options.
constexpr std::pair<std::string_view, std::span<const OptionHelp>> kGrammars[] = {
    {"login", kLogin},
    {"logout", kLogout},
    {"mcp status", kMcpStatus},
    {"mcp config", kMcpConfig},
    {"devices", kDevices},
    {"connect", kConnect},
    {"disconnect", kDisconnect},
    {"mode", kMode},
    {"exec", kExec},
    {"ls", kLs},
    {"cp", kCp},
    {"sys", kSys},
    {"snap", kSnap},
    {"click", kClick},
    {"drag", kDrag},
    {"scroll", kScroll},
    {"key", kKey},
    {"type", kType},
    {"forward", kForward},
    {"tunnel open", kTunnelOpen},
    {"tunnel list", kTunnelList},
    {"tunnel close", kTunnelClose},
};

constexpr HelpPage kPages[] = {
    {"login", "login [options]",
     "Signs this device in to a Wevi Cloud account: with no option by a QR code drawn in the\n"
     "terminal, which a signed-in phone or computer scans. 'bind' is the same word.",
     kLogin, Examples{"login", "login --email me@example.com --name office-pc"}},
    {"enroll", "enroll <{prefix}...> [options]",
     "Enrols this device with a one-time token made by a signed-in client (the same as\n"
     "'login --token').",
     kLogin, Examples{"enroll {prefix}... --name office-pc", "enroll {prefix}... --allow-mcp"}},
    {"logout", "logout [options]", "Signs this device out of its account.", kLogout,
     Examples{"logout", "logout --controller-only --json"}},
    {"auth", "auth [login|bind|enroll|status|logout] [options]",
     "The sign-in words under one name: 'auth' alone is 'login', 'auth status [--json]' is\n"
     "'login --status'; other words and options are those of 'login'.",
     kLogin, Examples{"auth status --json", "auth logout"}},
    {"mcp",
     "mcp [stdio|status|config] [options]",
     "The MCP bridge for AI agents. 'mcp' alone is 'mcp stdio'. Run '{prog} mcp <word> --help'.",
     {},
     Examples{"mcp config", "mcp status --json"}},
    {"mcp stdio",
     "mcp stdio",
     "Serves MCP (JSON-RPC 2.0) on standard input and output: through the window's gateway\n"
     "when the window runs, else with a host engine of its own. An MCP client starts it.",
     {},
     Examples{"mcp stdio", "mcp config"}},
    {"mcp status", "mcp status [options]",
     "Reports whether the window's MCP gateway answers, its endpoint, tools and the data\n"
     "directory.",
     kMcpStatus, Examples{"mcp status", "mcp status --json"}},
    {"mcp config", "mcp config [options]",
     "Prints an mcpServers JSON entry to paste into an MCP client's configuration.", kMcpConfig,
     Examples{"mcp config", "mcp config --http"}},
    {"remote",
     "remote <sub-command> [options]",
     "Controls another computer from here: through the window's MCP gateway when the window\n"
     "runs, else with a connection of its own. 'zivara' is the same word. A host is named by\n"
     "its id (shown by 'devices' and 'connect') or its address (192.168.1.20, or\n"
     "192.168.1.20:17582); without --host a sub-command uses the host of the last 'connect'.\n"
     "\n"
     "Sub-commands: devices, connect, disconnect, mode, exec, ls, cp, sys, snap, click, drag,\n"
     "scroll, key, type, forward, tunnel open|list|close.\n"
     "Run '{prog} remote <sub-command> --help' for its options.",
     {},
     Examples{"remote connect 192.168.1.20 --mode operate", "remote exec -- uname -a"}},
    {"remote devices", "remote devices [options]",
     "Lists the hosts this device knows: the account's devices and hosts reached before; '*'\n"
     "marks the default host. 'list' is the same word.",
     kDevices, Examples{"remote devices", "remote devices --json"}},
    {"remote connect", "remote connect <host_id_or_addr> [options]",
     "Connects to a host and makes it the default host of later sub-commands. A host that\n"
     "does not know this device yet asks its person to approve, or for its PIN.",
     kConnect, Examples{"remote connect 192.168.1.20 --mode operate", "remote connect office-pc --wait-pin"}},
    {"remote disconnect", "remote disconnect [<host_id>] [options]", "Ends the session with a host.", kDisconnect,
     Examples{"remote disconnect", "remote disconnect 192.168.1.20"}},
    {"remote mode", "remote mode <view|background|operate> [options]",
     "Changes the control mode of the session with a host.", kMode,
     Examples{"remote mode operate --ttl 10m", "remote mode view --host 192.168.1.20"}},
    {"remote exec", "remote exec [options] [--] <command> [args...]",
     "Runs a command on the host and relays its output; ends with the command's exit status.\n"
     "Words after the command belong to it.",
     kExec, Examples{"remote exec -- ls -la /tmp", "remote exec --cwd /srv -e MODE=test --timeout 5m -- ./run.sh"}},
    {"remote ls", "remote ls [options] [<path>]",
     "Lists a directory of the host: its home without a path; 'remote:' before the path is\n"
     "allowed.",
     kLs, Examples{"remote ls", "remote ls /var/log --json"}},
    {"remote cp", "remote cp [options] [--] <src> <dst>",
     "Copies a file (or with -r a directory) to or from the host. The remote side starts with\n"
     "'remote:' (or 'zivara:'), e.g. remote:~/app.tar.gz; the other side is here.",
     kCp, Examples{"remote cp ./build.tar.gz remote:~/build.tar.gz", "remote cp -r remote:~/logs ./logs"}},
    {"remote sys", "remote sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [options]",
     "Asks the host for a system action (in operate mode).", kSys,
     Examples{"remote sys lock", "remote sys sleep --host 192.168.1.20"}},
    {"remote snap", "remote snap [options]",
     "Takes a picture of the host's screen, writes it as a PNG and prints where, with its\n"
     "size; clicks and drags aim in its pixels. 'screenshot' is the same word.",
     kSnap, Examples{"remote snap -o shot.png", "remote snap --rect 0,0,800,600 --json"}},
    {"remote click", "remote click <x> <y> [options]", "Clicks on the host's screen (in operate mode).", kClick,
     Examples{"remote click 640 360", "remote click 100 200 --right --after-snap after.png"}},
    {"remote drag", "remote drag <x1> <y1> <x2> <y2> [options]", "Drags on the host's screen (in operate mode).", kDrag,
     Examples{"remote drag 100 100 400 300", "remote drag 10 10 10 500 --duration-ms 800"}},
    {"remote scroll", "remote scroll <x> <y> [options]", "Scrolls on the host's screen (in operate mode).", kScroll,
     Examples{"remote scroll 640 360", "remote scroll 640 360 --dy -600 --pixels"}},
    {"remote key", "remote key <chord> [options]", "Presses a key on the host (in operate mode).", kKey,
     Examples{"remote key enter", "remote key c --modifiers ctrl"}},
    {"remote type", "remote type [options] [--] <text...>",
     "Types text on the host (in operate mode); several words are joined by blanks.", kType,
     Examples{"remote type hello world --enter", "remote type --paste -- 'long text'"}},
    {"remote forward", "remote forward [options] -L [bind_ip:]<local_port>:<host>:<port> [-L ...]",
     "Forwards local ports through the session until Ctrl+C, then closes them.", kForward,
     Examples{"remote forward -L 8080:127.0.0.1:80", "remote forward -L 5433:db.internal:5432 -L 6380:127.0.0.1:6379"}},
    {"remote tunnel",
     "remote tunnel <open|list|close> [options]",
     "Forwards that outlive this command (held by the window's gateway). 'tunnel' alone is\n"
     "'tunnel list'. Run '{prog} remote tunnel <word> --help'.",
     {},
     Examples{"remote tunnel open -L 8080:127.0.0.1:80", "remote tunnel list"}},
    {"remote tunnel open", "remote tunnel open [options] [-L] [bind_ip:]<local_port>:<host>:<port>",
     "Opens a forward, given as one word or by --remote-host and --remote-port.", kTunnelOpen,
     Examples{"remote tunnel open -L 8080:127.0.0.1:80 --label web",
              "remote tunnel open --remote-host 127.0.0.1 --remote-port 22 --ttl 1h"}},
    {"remote tunnel list", "remote tunnel list [options]", "Lists the open forwards. 'ls' is the same word.",
     kTunnelList, Examples{"remote tunnel list", "remote tunnel list --json"}},
    {"remote tunnel close", "remote tunnel close <tunnel_id> | --all [options]", "Closes a forward, or all of them.",
     kTunnelClose, Examples{"remote tunnel close tun-1", "remote tunnel close --all"}},
};

// Other names of command words, by the words before them.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"bind", "login"},
    {"zivara", "remote"},
    {"auth login", "login"},
    {"auth bind", "login"},
    {"auth enroll", "enroll"},
    {"auth logout", "logout"},
    {"remote list", "remote devices"},
    {"remote screenshot", "remote snap"},
    {"remote tunnel ls", "remote tunnel list"},
};

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help" || word == "help"; }

const HelpPage* page_named(std::string_view words) {
  for (const auto& [alias, name] : kAliases)
    if (alias == words) words = name;
  const auto found = std::ranges::find(kPages, words, &HelpPage::words);
  return found == std::end(kPages) ? nullptr : &*found;
}

// An option's names and value, then its text from column 28 (on a line of its own
// below a longer head), wrapped before column 88.
std::string option_lines(std::span<const OptionHelp> options) {
  constexpr std::size_t kColumn = 28, kRight = 88;
  std::string out;
  const auto add = [&](std::string head, std::string_view text) {
    out += "  " + head;
    std::size_t at = 2 + head.size();
    if (at + 2 > kColumn) {
      out += '\n';
      at = 0;
    }
    bool first_word = true;
    for (std::size_t start = 0; start < text.size();) {
      const auto end = std::min(text.find(' ', start), text.size());
      const auto word = text.substr(start, end - start);
      if (!first_word && at + 1 + word.size() > kRight) {
        out += '\n';
        at = 0;
      }
      if (at < kColumn) {
        out.append(kColumn - at, ' ');
        at = kColumn;
      } else {
        out += ' ';
        ++at;
      }
      out += word;
      at += word.size();
      first_word = false;
      start = end + 1;
    }
    out += '\n';
  };
  for (const auto& o : options) {
    std::string head(o.names);
    if (!o.value.empty()) head += " " + fmt::format(fmt::runtime(o.value), fmt::arg("prefix", kEnrollTokenPrefix));
    add(std::move(head), o.text);
  }
  add("-h, --help", "show this help");
  return out;
}

std::string page_text(const HelpPage& page) {
  std::string out = "Usage: {prog} " + std::string(page.usage) + "\n\n" + std::string(page.about) + "\n\nOptions:\n" +
                    option_lines(page.options) + "\nExamples:\n";
  for (const auto example : page.examples) out += "  {prog} " + std::string(example) + "\n";
  out.pop_back();
  return out;
}

}  // namespace

std::string typed_program_name(std::string_view argv0) {
  const auto name = std::filesystem::path(argv0).filename().string();
  return name.empty() ? std::string(kDefaultProgramName) : name;
}

bool option_listed(std::string_view command, std::string_view name) {
  if (name == "-h" || name == "--help") return true;
  const auto grammar = std::ranges::find_if(kGrammars, [&](const auto& g) { return g.first == command; });
  if (grammar == std::end(kGrammars)) return false;
  for (const auto& option : grammar->second) {
    std::string_view names = option.names;
    while (!names.empty()) {
      const auto comma = names.find(", ");
      if (names.substr(0, comma) == name) return true;
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 2);
    }
  }
  return false;
}

std::span<const HelpPage> help_pages() { return kPages; }

std::string help_text(Words args, std::string_view program) {
  std::string words;
  const HelpPage* page = nullptr;
  for (const auto word : args) {
    if (is_help_word(word)) continue;
    const std::string longer = words.empty() ? std::string(word) : words + " " + std::string(word);
    const HelpPage* found = page_named(longer);
    // "help cp" asks about the remote word: the program has no other "cp".
    if (!found && words.empty()) found = page_named("remote " + longer);
    if (!found) break;
    page = found;
    words = std::string(found->words);
  }
  const std::string text = page ? page_text(*page) : std::string(kProgramPage);
  return fmt::format(fmt::runtime(text), fmt::arg("prog", program), fmt::arg("prefix", kEnrollTokenPrefix),
                     fmt::arg("version", wevi_proto::policy::app_display_version()));
}

}  // namespace wevi_cli::args
