#include "proto/request/terminal_params.hpp"

#include "proto/redact/redacted.hpp"
#include "proto/request/shape_records.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;

WEVI_TARGET_ONLY_RECORD(CheckTerminalEnvironment)
WEVI_JSON_RECORD_IMPL(VerifyTerminalAccess, "VerifyTerminalAccess", Positional::No,
                      required("target_id", &VerifyTerminalAccess::target_id),
                      debug_as(required("credential", &VerifyTerminalAccess::credential), redact::debug_redacted_text),
                      defaulted("unlock_desktop", &VerifyTerminalAccess::unlock_desktop, false))
WEVI_TERMINAL_REF_RECORD(OpenLocalTerminalCoView)
WEVI_TARGET_ONLY_RECORD(ListTerminals)
WEVI_JSON_RECORD_IMPL(OpenTerminal, "OpenTerminal", Positional::No, required("target_id", &OpenTerminal::target_id),
                      optional("custom_title", &OpenTerminal::custom_title, Emit::OmitIfAbsent),
                      optional("shell", &OpenTerminal::shell, Emit::OmitIfAbsent),
                      required("cols", &OpenTerminal::cols), required("rows", &OpenTerminal::rows),
                      optional("cwd", &OpenTerminal::cwd, Emit::OmitIfAbsent),
                      defaulted("env", &OpenTerminal::env, std::map<std::string, std::string>{}, Emit::OmitIfEmpty),
                      defaulted("persistent", &OpenTerminal::persistent, true),
                      defaulted("mcp_origin", &OpenTerminal::mcp_origin, false))
WEVI_JSON_RECORD_IMPL(AttachTerminal, "AttachTerminal", Positional::No,
                      required("target_id", &AttachTerminal::target_id), required("term_id", &AttachTerminal::term_id),
                      required("cols", &AttachTerminal::cols), required("rows", &AttachTerminal::rows),
                      optional("known_offset", &AttachTerminal::known_offset, Emit::OmitIfAbsent))
WEVI_TERMINAL_REF_RECORD(DetachTerminal)
WEVI_JSON_RECORD_IMPL(RenameTerminal, "RenameTerminal", Positional::No,
                      required("target_id", &RenameTerminal::target_id), required("term_id", &RenameTerminal::term_id),
                      optional("custom_title", &RenameTerminal::custom_title, Emit::OmitIfAbsent))
WEVI_JSON_RECORD_IMPL(CloseTerminal, "CloseTerminal", Positional::No, required("target_id", &CloseTerminal::target_id),
                      required("term_id", &CloseTerminal::term_id),
                      defaulted("force_kill", &CloseTerminal::force_kill, false))

}  // namespace wevi_proto::request
