// The panic hook: an error that reaches std::terminate on any thread (an
// uncaught exception, a throw out of a noexcept function, a direct call)
// is written as "crash_<pid>.json" before the handler that was installed
// before ours runs (libstdc++'s prints the error and aborts).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

// The record: the panic kind and code, the scrubbed message cut to 1,024
// characters (the fixed fallback summary without one), the scrubbed
// location, and the scrubbed trace cut to 8,000 characters.
CapturedPanicRecord panic_record_from(std::optional<std::string_view> message, std::optional<std::string_view> location,
                                      std::string_view stack_trace, std::uint64_t uptime_secs,
                                      std::uint64_t occurred_at_ms);

// The text an exception carries: what() of a std::exception, a thrown text;
// none for other values or without an exception.
std::optional<std::string> current_exception_text() noexcept;

// Puts the hook in front of the current terminate handler, which it calls
// last. Installing it again keeps the handler it found the first time.
void install_panic_hook() noexcept;

}  // namespace wevi_proto::crash
