// The session commands against named peers: (a) the terminal output poll
// against OpenSSL's base64 encoder; (b) the local file listing against GNU ls.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "session_commands/local_listing.hpp"
#include "session_commands/terminal_poll.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/rt/allocator.hpp"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_bench::session_commands::register_terminal_poll();
  wevi_bench::session_commands::register_local_listing();
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  wevi_bench::session_commands::print_terminal_poll_ratio(rec);
  wevi_bench::session_commands::print_local_listing_ratio(rec);
  return 0;
}
