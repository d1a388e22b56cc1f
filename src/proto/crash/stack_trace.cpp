/*
 * Turns the calling thread's stack into text and picks the position where the error was raised.
 * prepare_stack_traces must have run first, because capture_stack_trace takes the shared reader
 * state from g_state and returns an empty result while that is null. The walk calls on_frame for
 * one frame after another, innermost first, and on_frame gathers the result in a Walk on the
 * capturing thread's own stack, so captures on several threads share nothing but the reader state.
 */
#include "proto/crash/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "proto/crash/records.hpp"

// libbacktrace (shipped with GCC): the few entry points used here.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, std::uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback,
                                        void* data);
int backtrace_full(backtrace_state* state, int skip, backtrace_full_callback callback,
                   backtrace_error_callback error_callback, void* data);
using backtrace_syminfo_callback = void (*)(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t symval,
                                            std::uintptr_t symsize);
int backtrace_syminfo(backtrace_state* state, std::uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

namespace wevi_proto::crash {

namespace {

constexpr std::size_t kMaxFrames = 128;

std::atomic<backtrace_state*> g_state{nullptr};

void ignore_error(void*, const char*, int) {}

// Frames of the crash guard, of the sanitizer runtimes and of the system's
// headers (the standard library's inline code) are not where an error was
// raised: the program's own frame below them is.
bool is_guard_or_runtime(std::string_view file) {
  return file.find("/proto/crash/") != std::string_view::npos || file.find("compiler-rt/") != std::string_view::npos ||
         file.find("/sanitizer_common/") != std::string_view::npos ||
         file.find("/include/c++/") != std::string_view::npos || file.starts_with("/usr/include/");
}

// The demangler allocates with malloc, hence the free. A name that is not mangled, such as "main",
// gives a nonzero status and is returned as it came.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The symbol table's name for `pc` when the debug information has none.
std::string symbol_name(backtrace_state* state, std::uintptr_t pc) {
  // Stays null when the symbol table has no name for the address. Then the dynamic symbols are
  // asked through dladdr, and as the last resort the address itself is printed, for example
  // 0x401a2c, so a frame never goes without a name.
  const char* found = nullptr;
  backtrace_syminfo(
      state, pc,
      [](void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
        *static_cast<const char**>(data) = symname;
      },
      ignore_error, &found);
  if (found) return demangled(found);
  if (Dl_info info{}; ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname)
    return demangled(info.dli_sname);
  return fmt::format("{:#x}", pc);
}

struct Walk {
  backtrace_state* state = nullptr;
  CapturedStack stack;
  std::size_t frames = 0;
  bool inside_guard = true;  // still in the frames of the capture itself
};

int on_frame(void* data, std::uintptr_t pc, const char* filename, int lineno, const char* function) {
  auto& walk = *static_cast<Walk*>(data);
  // This is called from C code, which an exception must not cross. Returning 1 stops the walk and
  // keeps the frames gathered so far; 0 goes on.
  try {
    const std::string_view file = filename ? filename : "";
    // Guard frames are dropped, uncounted, only until the first other frame, so that one becomes
    // #0. A frame without a file name also ends the dropping, and guard frames further out are
    // then listed.
    if (walk.inside_guard && !file.empty() && file.find("/proto/crash/") != std::string_view::npos) return 0;
    walk.inside_guard = false;
    const std::string name = function ? demangled(function) : symbol_name(walk.state, pc);
    std::string& text = walk.stack.text;
    text += fmt::format("#{} {}", walk.frames, name);
    if (!file.empty()) text += fmt::format(" at {}:{}", file, lineno);
    text += '\n';
    if (!walk.stack.raise_site && !file.empty() && !is_guard_or_runtime(file))
      walk.stack.raise_site = fmt::format("{}:{}:0", file, lineno);
  } catch (...) {
    return 1;
  }
  // The count rises before the test, so the last possible frame is #127. A UTF-8 character takes
  // at most four bytes, so text beyond this size already holds more than kBacktraceChars
  // characters. The test follows the append, so the text may pass the limit by one frame.
  return ++walk.frames >= kMaxFrames || walk.stack.text.size() > kBacktraceChars * 4 ? 1 : 0;
}

}  // namespace

void prepare_stack_traces() noexcept {
  if (g_state.load(std::memory_order_acquire)) return;
  // The state can never be freed; it is made once per process.
  static backtrace_state* const state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  // When the state could not be created this stores null, and captures stay empty; the static is
  // not initialized a second time.
  g_state.store(state, std::memory_order_release);
}

CapturedStack capture_stack_trace() noexcept {
  backtrace_state* state = g_state.load(std::memory_order_acquire);
  if (!state) return {};
  Walk walk;
  walk.state = state;
  // Nothing is skipped by count, since inlining can change how many guard frames there are;
  // on_frame recognizes them by their path.
  backtrace_full(state, 0, on_frame, ignore_error, &walk);
  return std::move(walk.stack);
}

}  // namespace wevi_proto::crash
