// The end-to-end terminal figures over the two links of terminal_links.hpp:
//   output: the pump's writer with 64 MiB, `head -c 67108864 /dev/zero | tr
//           '\0' y`, typed at the prompt, timed from the keystrokes to the
//           marker printed after it arriving at the far end; best of 3 rounds
//           each, ours and ssh's alternating;
//   echo:   1,000 single letters typed at an empty prompt one at a time, each
//           timed from its keystroke to its echo showing on a screen mirror of
//           the arriving output; in blocks of 40 (the line is emptied with ^U
//           between blocks, untimed), ours and ssh's alternating.
// Output is polled through the link's non-blocking take, both links the same
// way. The echo waits spin, with a thread yield between polls, so that no
// timer granularity enters figures of a fraction of a millisecond. The output
// waits pause 0.5 ms after a poll that found nothing: against rounds of
// seconds that is nothing, while spinning there took one of the benchmark's
// two processors from the programs it measures and made their rounds 30-40%
// longer.
#pragma once

#include <cstdint>
#include <optional>

namespace wevi_bench::terminal {

struct EchoLatency {
  double p50_ms = 0;
  double p99_ms = 0;
};

struct EndToEndFigures {
  std::optional<double> ours_output_s, ssh_output_s;  // best round, seconds
  std::optional<EchoLatency> ours_echo, ssh_echo;
};

// The bytes the output command writes.
std::uint64_t end_to_end_output_bytes();

// Figures left out are those whose link could not be set up or failed.
EndToEndFigures measure_end_to_end();

}  // namespace wevi_bench::terminal
