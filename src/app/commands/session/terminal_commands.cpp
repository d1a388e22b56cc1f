// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "app/commands/session/terminal_commands.hpp"

#include "app/commands/session_commands.hpp"
#include "proto/json/record.hpp"
#include "zivara/client/client.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara_app_lib {

WEVI_JSON_RECORD_IMPL(ZivaraTerminalAttachedView, "ZivaraTerminalAttachedView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("summary", &ZivaraTerminalAttachedView::summary),
                      wevi_proto::json::required("term_num", &ZivaraTerminalAttachedView::term_num),
                      wevi_proto::json::required("hydrate_mode", &ZivaraTerminalAttachedView::hydrate_mode),
                      wevi_proto::json::required("payload_base64", &ZivaraTerminalAttachedView::payload_base64))

WEVI_JSON_RECORD_IMPL(ZivaraTerminalEnvView, "ZivaraTerminalEnvView", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("target_id", &ZivaraTerminalEnvView::target_id),
                      wevi_proto::json::required("ready", &ZivaraTerminalEnvView::ready),
                      wevi_proto::json::required("mux_backend", &ZivaraTerminalEnvView::mux_backend),
                      wevi_proto::json::optional("mux_version", &ZivaraTerminalEnvView::mux_version),
                      wevi_proto::json::required("available_shells", &ZivaraTerminalEnvView::available_shells),
                      wevi_proto::json::required("default_shell", &ZivaraTerminalEnvView::default_shell),
                      wevi_proto::json::required("user_logged_in", &ZivaraTerminalEnvView::user_logged_in),
                      wevi_proto::json::required("screen_locked", &ZivaraTerminalEnvView::screen_locked),
                      wevi_proto::json::required("access_verified", &ZivaraTerminalEnvView::access_verified),
                      wevi_proto::json::required("supports_local_co_view",
                                                 &ZivaraTerminalEnvView::supports_local_co_view),
                      wevi_proto::json::required("os_platform", &ZivaraTerminalEnvView::os_platform),
                      wevi_proto::json::optional("hint", &ZivaraTerminalEnvView::hint))

}  // namespace wevi_zivara_app_lib

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_zivara::client::ZivaraTerminalAttachment;

std::expected<ZivaraTerminalAttachedView, std::string> attached_view(
    std::expected<ZivaraTerminalAttachment, std::string> a) {
  if (!a) return std::unexpected(std::move(a.error()));
  return ZivaraTerminalAttachedView{std::move(a->summary), a->term_num, std::move(a->hydrate_mode),
                                    wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(a->initial_output))};
}

}  // namespace

CommandResult<ZivaraTerminalAttachedView> open_zivara_terminal(const ZivaraAppState& state, OpenTerminalArgs args) {
  auto client = get_client(state, args.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->open_terminal(std::move(args.target_id), std::move(args.custom_title), std::move(args.shell),
                                     std::move(args.cwd), clamp_terminal_cols(args.cols),
                                     clamp_terminal_rows(args.rows), args.persistent.value_or(true), false);
  auto opened = co_await std::move(op);
  co_return attached_view(std::move(opened));
}

CommandResult<ZivaraTerminalAttachedView> attach_zivara_terminal(const ZivaraAppState& state, AttachTerminalArgs args) {
  auto client = get_client(state, args.host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op =
      (*client)->attach_terminal(std::move(args.target_id), std::move(args.term_id), clamp_terminal_cols(args.cols),
                                 clamp_terminal_rows(args.rows), args.known_offset);
  auto attached = co_await std::move(op);
  co_return attached_view(std::move(attached));
}

CommandResult<TerminalList> close_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                  std::string target_id, std::string term_id,
                                                  std::optional<bool> force_kill) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->close_terminal(std::move(target_id), std::move(term_id), force_kill.value_or(true));
  co_return co_await std::move(op);
}

CommandResult<TerminalList> list_zivara_terminals(const ZivaraAppState& state, std::string host_id,
                                                  std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->list_terminals(std::move(target_id));
  co_return co_await std::move(op);
}

CommandResult<TerminalList> detach_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                   std::string target_id, std::string term_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->detach_terminal(std::move(target_id), std::move(term_id));
  co_return co_await std::move(op);
}

CommandResult<TerminalList> rename_zivara_terminal(const ZivaraAppState& state, std::string host_id,
                                                   std::string target_id, std::string term_id,
                                                   std::optional<std::string> custom_title) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->rename_terminal(std::move(target_id), std::move(term_id), std::move(custom_title));
  co_return co_await std::move(op);
}

CommandResult<ZivaraTerminalEnvView> check_zivara_terminal_environment(const ZivaraAppState& state, std::string host_id,
                                                                       std::string target_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->check_terminal_environment(std::move(target_id));
  auto e = co_await std::move(op);
  if (!e) co_return std::unexpected(std::move(e.error()));
  co_return ZivaraTerminalEnvView{std::move(e->target_id),
                                  e->ready,
                                  std::move(e->mux_backend),
                                  std::move(e->mux_version),
                                  std::move(e->available_shells),
                                  std::move(e->default_shell),
                                  e->user_logged_in,
                                  e->screen_locked,
                                  e->access_verified,
                                  e->supports_local_co_view,
                                  std::move(e->os_platform),
                                  std::move(e->hint)};
}

CommandResult<ZivaraTerminalAccessView> verify_zivara_terminal_access(const ZivaraAppState& state, std::string host_id,
                                                                      std::string target_id, std::string credential,
                                                                      std::optional<bool> unlock_desktop) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op =
      (*client)->verify_terminal_access(std::move(target_id), std::move(credential), unlock_desktop.value_or(false));
  co_return co_await std::move(op);
}

CommandResult<std::string> open_zivara_local_terminal_co_view(const ZivaraAppState& state, std::string host_id,
                                                              std::string target_id, std::string term_id) {
  auto client = get_client(state, host_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto op = (*client)->open_local_terminal_co_view(std::move(target_id), term_id);
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return term_id;
}

}  // namespace wevi_zivara_app_lib::commands
