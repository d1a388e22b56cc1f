#pragma once
// The command line's words for the codes a host, or this side's client, puts into a
// failure text ("manual_rejected: 被控端超时未确认本次远控申请"): the window's own table,
// the web UI's host_failures.json, built in and read in English. Each known code has a
// sentence that says what happened and what to do next; the host's own text follows in
// brackets where it carries details (names, numbers, keys), as typed.

#include <optional>
#include <string>
#include <string_view>

namespace wevi_cli::runner {

// host_failures.json as built in.
std::string_view host_failures_json();

struct HostFailure {
  std::string code;      // as the table names it
  std::string sentence;  // English, with the host's details in brackets when it gave some
};

// The first known code in `text` that stands as a word of its own (no letter, digit or
// "_" next to it), with its sentence; none for a text without one. A lock-out's seconds
// come from the host's text ("请 55 秒后重试"), as the window reads them.
std::optional<HostFailure> host_failure_in(std::string_view text);

}  // namespace wevi_cli::runner
