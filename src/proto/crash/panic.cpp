/*
 * Records why a process is ending before std::terminate finishes it. Installation swaps the hook
 * in and keeps the displaced handler in an atomic shared by all threads. When the hook runs, it
 * takes the exception text, a stack trace and the guard state's uptime, folder and process id,
 * builds the record and writes it. Control then passes to the kept handler, and to abort when
 * there is none or it returns. Without an installed guard state only this last step happens.
 */
#include "proto/crash/panic.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>

#include "proto/crash/clock.hpp"
#include "proto/crash/guard_state.hpp"
#include "proto/crash/scrub.hpp"
#include "proto/crash/stack_trace.hpp"
#include "proto/diag/text.hpp"

namespace wevi_proto::crash {

namespace {

std::atomic<std::terminate_handler> g_previous{nullptr};

[[noreturn]] void panic_hook() {
  if (const InProcessGuardState* state = installed_guard_state()) {
    try {
      const auto message = current_exception_text();
      const CapturedStack stack = capture_stack_trace();
      const auto record =
          panic_record_from(message, stack.raise_site, stack.text, state->uptime_secs(), wall_clock_ms());
      (void)write_file_bytes(panic_record_path(state->folder(), state->pid()), panic_record_bytes(record));
    } catch (...) {
      // The record is lost; the previous handler still runs.
    }
  }
  // The acquire load pairs with the release store in install_panic_hook, which may have run on
  // another thread.
  if (const std::terminate_handler previous = g_previous.load(std::memory_order_acquire)) previous();
  std::abort();
}

}  // namespace

CapturedPanicRecord panic_record_from(std::optional<std::string_view> message, std::optional<std::string_view> location,
                                      std::string_view stack_trace, std::uint64_t uptime_secs,
                                      std::uint64_t occurred_at_ms) {
  CapturedPanicRecord r;
  r.crash_kind = kPanicKind;
  r.signal_or_code = std::string(kPanicCode);
  // Scrubbing precedes the cut: a secret lying across the limit would otherwise be halved and
  // might no longer be recognised.
  r.error_summary = scrub_and_cut(message ? *message : kPanicFallbackSummary, kSummaryChars);
  if (location) r.location = scrub_crash_text(*location);
  r.backtrace_scrubbed = scrub_and_cut(stack_trace, kBacktraceChars);
  r.uptime_secs = uptime_secs;
  r.occurred_at_ms = occurred_at_ms;
  return r;
}

std::optional<std::string> current_exception_text() noexcept {
  try {
    const std::exception_ptr error = std::current_exception();
    if (!error) return std::nullopt;
    try {
      // An exception_ptr does not show its contents, so the error is thrown again for the handlers
      // to sort by type.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (const std::string& text) {
      return text;
    } catch (const char* text) {
      // A thrown null pointer falls through to the nullopt below, because a std::string must not
      // be built from null.
      if (text) return std::string(text);
    } catch (...) {
    }
  } catch (...) {
    // Without memory for the copy the fallback summary stands.
  }
  return std::nullopt;
}

void install_panic_hook() noexcept {
  const std::terminate_handler previous = std::set_terminate(panic_hook);
  // A second installation finds our own hook in place: calling it again would never end.
  if (previous != panic_hook) g_previous.store(previous, std::memory_order_release);
}

}  // namespace wevi_proto::crash
