// The calling thread's stack trace as text, for the panic hook. Frames are
// resolved to functions, files and lines from the program's debug
// information (libbacktrace); frames of the crash guard itself are left out.
#pragma once

#include <optional>
#include <string>

namespace wevi_proto::crash {

struct CapturedStack {
  // One line per frame, innermost first: "#<n> <function> at <file>:<line>",
  // with what is known of each frame.
  std::string text;
  // "<file>:<line>:0" of the innermost frame that has a source position in
  // the program's own sources (not the crash guard's, a runtime's or a system
  // header's): where the error was raised. The debug information gives no column.
  std::optional<std::string> raise_site;
};

// Sets up the reader of the debug information (once; later calls do nothing).
void prepare_stack_traces() noexcept;

// Empty when prepare_stack_traces has not run or the trace cannot be read.
CapturedStack capture_stack_trace() noexcept;

}  // namespace wevi_proto::crash
