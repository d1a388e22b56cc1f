#include "proto/content/terminal_summary.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using Term = ZivaraTerminalSummary;

WEVI_JSON_RECORD_IMPL(ZivaraTerminalSummary, "ZivaraTerminalSummary", Positional::Yes,
                      required("term_id", &Term::term_id),
                      optional("custom_title", &Term::custom_title, Emit::OmitIfAbsent),
                      defaulted("osc_title", &Term::osc_title, std::string{}), required("shell", &Term::shell),
                      defaulted("foreground_cmd", &Term::foreground_cmd, std::string{}),
                      defaulted("cwd", &Term::cwd, std::string{}), required("pid", &Term::pid),
                      required("cols", &Term::cols), required("rows", &Term::rows), required("state", &Term::state),
                      optional("exit_code", &Term::exit_code, Emit::OmitIfAbsent),
                      required("current_offset", &Term::current_offset),
                      defaulted("bell_pending", &Term::bell_pending, false),
                      required("created_at_ms", &Term::created_at_ms),
                      defaulted("attached_viewers", &Term::attached_viewers, std::uint8_t{0}))

}  // namespace wevi_proto
