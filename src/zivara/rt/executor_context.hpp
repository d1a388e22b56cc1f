#pragma once
// The io_context behind an executor, to tell whether its runtime has stopped:
// the coroutines of a stopped runtime are being destroyed, and waking one of
// them (completing its pending receive) would run it after its frame is gone.
// And strands: whether an executor is one, the plain executor under it, and a
// new one over that.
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

// Whether `ex` is a strand (told by the target's type).
bool is_strand(const asio::any_io_executor& ex);

// The executor under any strands `ex` is wrapped in.
asio::any_io_executor plain_executor(asio::any_io_executor ex);

// A new strand over the plain executor under `ex`, so that it queues behind no
// other strand; of the io_context's executor type where it can be, so that it
// fits in an any_io_executor without a heap block and the executor copies
// every resumption makes allocate nothing.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

}  // namespace wevi_zivara::rt
