#pragma once
// The automatic clipboard watch: while it is on and a target is subscribed,
// the pump pass starts at most one poll per 1.2 s; a poll pushes the host's
// clipboard text as `clipboard_data` (without a request number) when it
// differs from what was last pushed or set.
#include <chrono>

#include "zivara/server/session_state.hpp"

namespace wevi_zivara::server {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{1200};
inline constexpr std::size_t kMaxClipboardPush = 262'144;

void maybe_poll_clipboard(HostSession& s);

// At the session's end: a poll still running pushes nothing.
void end_clipboard_watch(HostSession& s);

}  // namespace wevi_zivara::server
