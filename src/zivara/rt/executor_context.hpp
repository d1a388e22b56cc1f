#pragma once
// The io_context behind an executor, to tell whether its runtime has stopped:
// the coroutines of a stopped runtime are being destroyed, and waking one of
// them (completing its pending receive) would run it after its frame is gone.
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace wevi_zivara::rt {

// The io_context behind a plain or stranded executor; null for others.
asio::io_context* io_context_of(const asio::any_io_executor& ex);

// Whether `ex` runs on an io_context that has stopped.
inline bool runtime_stopped(const asio::any_io_executor& ex) {
  const auto* ctx = io_context_of(ex);
  return ctx && ctx->stopped();
}

}  // namespace wevi_zivara::rt
