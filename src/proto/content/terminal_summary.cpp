#include "proto/content/terminal_summary.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {
using namespace wevi_proto::json;
using T = ZivaraTerminalSummary;

WEVI_JSON_RECORD_IMPL(ZivaraTerminalSummary, "ZivaraTerminalSummary", Positional::Yes, required("term_id", &T::term_id),
                      optional("custom_title", &T::custom_title, Emit::OmitIfAbsent),
                      defaulted("osc_title", &T::osc_title, std::string{}), required("shell", &T::shell),
                      defaulted("foreground_cmd", &T::foreground_cmd, std::string{}),
                      defaulted("cwd", &T::cwd, std::string{}), required("pid", &T::pid), required("cols", &T::cols),
                      required("rows", &T::rows), required("state", &T::state),
                      optional("exit_code", &T::exit_code, Emit::OmitIfAbsent),
                      required("current_offset", &T::current_offset),
                      defaulted("bell_pending", &T::bell_pending, false), required("created_at_ms", &T::created_at_ms),
                      defaulted("attached_viewers", &T::attached_viewers, std::uint8_t{0}))

}  // namespace wevi_proto
