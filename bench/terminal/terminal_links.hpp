// The two ends the end-to-end terminal figures compare, each a login shell
// (bash -l, through the same wrapper and multiplexer settings as our host's
// persistent terminals) in a tmux session of 80x24 columns and rows, reached
// through a pseudo-terminal on the far side:
//   OurTerminalLink:   our host session server (fake backend, real terminal
//                      service with a multiplexer folder) in a process and a
//                      session of its own (run_terminal_host_process), and our
//                      controller client in this one, on 127.0.0.1, a
//                      persistent terminal;
//   SshTmuxTerminalLink: `ssh -tt` into a throw-away sshd on 127.0.0.1 whose
//                      command attaches the tmux session.
// Both shells get the same environment, HOME an empty folder of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace wevi_bench::terminal {

class TerminalLink {
 public:
  virtual ~TerminalLink() = default;
  // Keystrokes to the shell; false once the link is down.
  virtual bool type(std::string_view keys) = 0;
  // Appends the terminal output that has arrived, without waiting; false once the link is down.
  virtual bool take_output(std::string& out) = 0;
  // What went wrong, for a failure message.
  virtual std::string describe() const = 0;
};

inline constexpr int kCols = 80;
inline constexpr int kRows = 24;

// The argument that makes the benchmark's program our host's process instead.
inline constexpr std::string_view kTerminalHostProcessFlag = "--terminal-host-process";
// The host's process: writes "ready PORT MUX_DIR PIN" on its standard output once
// it listens on 127.0.0.1, serves until its standard input ends, then ends its
// terminals and multiplexer; the process's exit code.
int run_terminal_host_process();

// None (after a message on stderr) when the link could not be set up.
std::unique_ptr<TerminalLink> open_our_terminal_link();
std::unique_ptr<TerminalLink> open_ssh_tmux_terminal_link();

}  // namespace wevi_bench::terminal
