/*
 * Runs the clipboard read away from the session's pump and pushes text that has changed. The
 * session side checks its gates, marks a poll in flight and posts a job; the job reads, then
 * compares and sends under the mutex of the shared watch state. Ending the watch clears the reply
 * channel in that same state, so a late job finds nowhere to send.
 */
#include "zivara/server/clipboard_watch.hpp"

#include <asio/post.hpp>

#include "zivara/rt/blocking.hpp"
#include "zivara/server/arms_common.hpp"

namespace wevi_zivara::server {

void maybe_poll_clipboard(HostSession& s) {
  auto& a = s.arms;
  if (!a.auto_clipboard || !s.video.stream_target_id) return;
  const auto now = s.clock->now();
  if (now - a.last_clipboard_poll_at < kClipboardPollInterval) return;
  {
    // One poll in flight: a hung clipboard read must not fill the blocking pool.
    std::lock_guard lock(a.clipboard->mutex);
    if (a.clipboard->poll_in_flight) return;
    a.clipboard->poll_in_flight = true;
    a.clipboard->replies = a.replies;
  }
  a.last_clipboard_poll_at = now;
  asio::post(rt::default_blocking_pool().executor(), [backend = s.backend, target = *s.video.stream_target_id,
                                                      watch = a.clipboard]() mutable {
    // Starts out as an error, so a read that throws still reaches the code that clears
    // `poll_in_flight`; left set, it would block every later poll.
    HostResult<std::string> text = std::unexpected(std::string());
    try {
      text = backend->get_clipboard(target);
    } catch (...) {
    }
    backend.reset();
    std::lock_guard lock(watch->mutex);
    watch->poll_in_flight = false;
    if (!watch->replies || !text || text->empty() || text->size() > kMaxClipboardPush || watch->last == *text) return;
    watch->last = *text;
    send_deferred(watch->replies, std::nullopt, wevi_proto::event::ClipboardData{"", std::move(*text)});
  });
}

void end_clipboard_watch(HostSession& s) {
  std::lock_guard lock(s.arms.clipboard->mutex);
  s.arms.clipboard->replies.reset();
}

}  // namespace wevi_zivara::server
