#pragma once
// Shared libraries that a program opens at its first call into them instead of at its
// start. The program's link (cmake/link_program.sh) leaves them out of its list of needed
// libraries and gives it instead a generated layer (cmake/on_demand_layer.sh): for each
// function it calls in them, a trampoline of that name jumping through a slot of the
// layer's table, wevi_on_demand_table. Every slot starts at a stub that has the whole
// table bound, once, and then goes on into the function called, with the caller's
// arguments as they came.
#include <cstdint>
#include <expected>
#include <string>

namespace wevi_proto::dynlib {

// Laid out by the generated layer: counts first, then texts, each ended by a NUL byte and
// following the one before it.
struct OnDemandTable {
  std::uint32_t library_count;
  std::uint32_t entry_count;
  const char* sonames;             // library_count of them, in the order they are opened
  const char* packages;            // the Debian package of each library
  const char* names;               // entry_count function names
  const std::uint8_t* library_of;  // for each entry, the index of the library that has it
  void** slots;                    // entry_count; what each trampoline jumps through
};

// Opens the libraries (RuntimeLibrary) and writes each entry's function to `found`
// (entry_count of them): nothing, or the text of the first library that cannot be loaded
// or entry it lacks.
std::expected<void, std::string> bind_on_demand(const OnDemandTable& table, void** found);

// Runs `ready`, a set-up that must come before any other call into the libraries (its own
// calls into them included), once they are there: at once in a program that links them at
// its start or has already opened them, else when they are opened, before the call that
// opened them goes on and before any other thread's call reaches them.
void when_loaded(void (*ready)());

// Opens the libraries now, running the set-ups, unless they are there already: before the
// program opens a library that links them itself and calls into them at once (libcurl's
// global init sets OpenSSL up, and OpenSSL's first set-up call fixes how it ends).
void bind_now();

// Makes a call of the function `name` that would open the libraries do nothing instead: for
// a clean-up, which has nothing to undo in libraries never opened. Only for a function that
// returns nothing; registered at start-up, before any thread.
void idle_until_loaded(std::string name);

}  // namespace wevi_proto::dynlib

// The stub's call, for the entry `index`: binds the layer's table the first time, while
// concurrent callers wait for that, and gives the function to go on into. What cannot be
// bound ends the process at once, saying so on standard error, with the status 127 of the
// loader's own failed lookups (no error can be handed to the function's caller).
extern "C" void* wevi_dynlib_bind_on_demand(std::uint32_t index) noexcept;
