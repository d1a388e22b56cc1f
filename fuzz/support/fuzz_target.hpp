// One fuzz target of a fuzz program (fuzz/support/fuzz_targets.cpp), which
// holds its group's targets and runs the one it is started as: argv[0]'s
// basename, each build-asan/fuzz/<target>/fuzz_<target> being a link to its
// program.
//
// A target's source keeps its code in a namespace of its own and defines its
// functions under its name, in place of libFuzzer's:
//
//   WEVI_FUZZ_INITIALIZE(fuzz_x)(int* argc, char*** argv) { ... }   optional, before
//   WEVI_FUZZ_TARGET(fuzz_x)(const std::uint8_t* data, std::size_t size) { ... }
//
// Registering only records the two functions; whatever a target sets up (a
// harness, files, threads) it makes in them, so only the target that runs
// pays for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wevi_fuzz {

using OneInput = int(const std::uint8_t* data, std::size_t size);
using Initialize = int(int* argc, char*** argv);

// Records the target's functions (either may be null); always true.
bool add_target(std::string_view name, OneInput* one_input, Initialize* initialize);

// For a target that keeps state (a session) across inputs, as its
// initializer: every input leaves memory held by that state, so libFuzzer's
// leak check after each input would run it twice and scan the heap every
// time, and gives up only after a thousand; it is off from the start instead
// ("-detect_leaks=0" before the given flags, which still override it). Real
// leaks are still found when the process exits, the kept state being
// reachable.
int keeps_state_across_inputs(int* argc, char*** argv);

}  // namespace wevi_fuzz

#define WEVI_FUZZ_TARGET(name)                                                                                \
  ::wevi_fuzz::OneInput name##_one_input;                                                                     \
  [[maybe_unused]] const bool name##_one_input_added = ::wevi_fuzz::add_target(#name, &name##_one_input, {}); \
  int name##_one_input

#define WEVI_FUZZ_INITIALIZE(name)                                                                              \
  ::wevi_fuzz::Initialize name##_initialize;                                                                    \
  [[maybe_unused]] const bool name##_initialize_added = ::wevi_fuzz::add_target(#name, {}, &name##_initialize); \
  int name##_initialize
