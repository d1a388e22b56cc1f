// The process-wide diagnostic log: the one call by which any part of the
// program writes a diagnostic line, and the operations of the settings UI.
//
//   record_diag(DiagLevel::Warn, "net.env", "no IPv6 route");
//
// Until init_diagnostic_logger has run (only the graphical application runs
// it), record_diag stores and writes nothing, but WARN and ERROR lines still
// reach the crash breadcrumb hook. See DiagLogger for the rules of each call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "proto/diag/level.hpp"
#include "proto/diag/logger.hpp"
#include "proto/diag/snapshot.hpp"

namespace wevi_proto::diag {

// The process's logger: the system clock, breadcrumbs to the crash hook.
DiagLogger& process_diag_logger();

// Starts the log in `data_dir`/"diagnostics" and installs
// WeviTracingDiagSubscriber as the process-wide trace subscriber (a second
// call restarts the log; the subscriber stays the first one).
void init_diagnostic_logger(std::string_view product, std::string_view version,
                            const std::filesystem::path& data_dir) noexcept;

void record_diag(DiagLevel level, std::string_view category, std::string_view message) noexcept;

DiagnosticLogSnapshot get_diagnostic_log_snapshot(std::uint32_t max_lines, bool warn_only, bool for_upload) noexcept;

void clear_diagnostic_logs() noexcept;

// The crash guard's breadcrumb operation. Until one is set, breadcrumbs are
// dropped. The hook may be called from any thread, also before
// init_diagnostic_logger, and must not call back into the diagnostic log.
using CrashBreadcrumbFn = void (*)(std::string_view breadcrumb);
void set_crash_breadcrumb_hook(CrashBreadcrumbFn hook) noexcept;
// One breadcrumb straight to the hook (no log line): a step worth knowing
// about when the process crashes soon after.
void record_crash_breadcrumb(std::string_view breadcrumb) noexcept;

}  // namespace wevi_proto::diag
