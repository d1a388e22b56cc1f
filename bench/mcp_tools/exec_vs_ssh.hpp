#pragma once
// Comparison (a): `wevi_exec_command` of `true` ("shell": "direct") through the MCP
// engine of the command line's host to our host as a child process, one call at a time,
// against `ssh -S` running `true` over an open master connection (ControlMaster) to a
// throw-away sshd on 127.0.0.1. Best of 5 rounds each, the rounds alternating so that
// both meet the same load. Prints "ratio exec_vs_ssh_master <x>".
#include "support/ratio_recorder.hpp"

namespace wevi_bench {

class ExecVsSshMaster {
 public:
  // Measures both sides and registers their figures as benchmarks.
  void register_benchmarks();
  void print_ratio(const RatioRecorder& rec) const;
};

}  // namespace wevi_bench
