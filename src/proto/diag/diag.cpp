/*
 * Ties one process-wide DiagLogger to the free functions that the program calls. Lines go through
 * that logger, whose hook is forward_breadcrumb; record_crash_breadcrumb enters at
 * forward_breadcrumb directly and so bypasses the logger and its lock.
 */
#include "proto/diag/diag.hpp"

#include <atomic>
#include <memory>

#include "proto/diag/trace.hpp"

namespace wevi_proto::diag {

namespace {

std::atomic<CrashBreadcrumbFn> g_breadcrumb_hook{nullptr};

void forward_breadcrumb(std::string_view breadcrumb) {
  // One load serves both the test and the call, so a hook cleared by another thread in between
  // cannot leave a null pointer to call. Acquire pairs with the release in
  // set_crash_breadcrumb_hook, making what the setter wrote beforehand visible to the hook.
  if (const CrashBreadcrumbFn hook = g_breadcrumb_hook.load(std::memory_order_acquire)) {
    hook(breadcrumb);
  }
}

}  // namespace

DiagLogger& process_diag_logger() {
  // Never destroyed: lines may still arrive from other threads and from
  // static destructors while the process ends.
  static DiagLogger* const logger = new DiagLogger(DiagLoggerHooks{&system_diag_clock(), forward_breadcrumb});
  return *logger;
}

void init_diagnostic_logger(std::string_view product, std::string_view version,
                            const std::filesystem::path& data_dir) noexcept {
  DiagLogger& logger = process_diag_logger();
  logger.init(product, version, data_dir);
  try {
    set_global_trace_subscriber(std::make_unique<WeviTracingDiagSubscriber>(logger));
  } catch (...) {
    // Without memory for the subscriber, trace events simply go nowhere.
  }
}

void record_diag(DiagLevel level, std::string_view category, std::string_view message) noexcept {
  process_diag_logger().record(level, category, message);
}

DiagnosticLogSnapshot get_diagnostic_log_snapshot(std::uint32_t max_lines, bool warn_only, bool for_upload) noexcept {
  return process_diag_logger().snapshot(max_lines, warn_only, for_upload);
}

void clear_diagnostic_logs() noexcept { process_diag_logger().clear(); }

void set_crash_breadcrumb_hook(CrashBreadcrumbFn hook) noexcept {
  g_breadcrumb_hook.store(hook, std::memory_order_release);
}

void record_crash_breadcrumb(std::string_view breadcrumb) noexcept { forward_breadcrumb(breadcrumb); }

}  // namespace wevi_proto::diag
