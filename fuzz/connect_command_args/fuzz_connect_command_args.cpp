// The connection commands' arguments as the UI sends them: the first byte
// picks a case of the table below, the rest is the command's JSON payload (or,
// for the link cases, a launch link's text), decoded by the dispatcher's own
// argument reader. Each case then runs the command's steps that need no
// network on what was decoded and checks what they must keep:
//
// - connect_zivara_host: the dialled address is trimmed, carries a port or a
//   bracket, and does not change when formatted again; the PIN is none or
//   trimmed and not blank.
// - submit_pending_connect_auth, cancel_pending_connect_auth: a blank PIN is
//   refused; ids are read as given.
// - ensure_zivara_app_ready (the record, or a link's text parsed): the first
//   address holds a ':' and is the link's own when it has one; the bookmark's
//   PIN and the account's credentials go only to the bookmark's or the
//   lease's address.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "app/commands/connect/address.hpp"
#include "app/commands/connect/launch_ready.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "app/ipc/args.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_connect_command_args {

namespace ipc = wevi_zivara_app_lib::ipc;
namespace cmd = wevi_zivara_app_lib::commands;
using wevi_proto::url::ZivaraAppLaunchUri;
using wevi_zivara::vault::SavedHostBookmark;

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<ipc::Args> decoded(std::string_view command, std::string_view json) {
  const auto row = ipc::find_command(command);
  check(row.has_value());
  auto args = ipc::decode_args(ipc::command_table()[*row], ipc::Payload::from_json(std::string(json)));
  if (!args) return std::nullopt;
  return std::move(*args);
}

std::optional<std::string> text_arg(const ipc::Args& a, std::size_t i) {
  const auto* s = a.get<std::string>(i);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

void check_address(std::string_view typed) {
  const std::string dialled = cmd::format_host_port(typed, cmd::kDefaultWrpPort);
  check(dialled == cmd::format_host_port(dialled, cmd::kDefaultWrpPort));
  check(dialled.find(':') != std::string::npos || dialled.starts_with('['));
  check(!dialled.starts_with(' ') && !dialled.ends_with(' '));
}

void check_pin(std::optional<std::string_view> typed) {
  auto pin = cmd::effective_pin(typed);
  if (!pin) return;
  check(!pin->empty() && wevi_proto::unicode::trim_white_space(*pin) == *pin);
  cmd::wipe_pin(pin);
  check(!pin);
}

// The launch address rules over a link and, from the same input, a bookmark
// and a lease address of its host.
void check_launch(const ZivaraAppLaunchUri& link) {
  const std::optional<SavedHostBookmark> bookmarks[] = {
      std::nullopt, SavedHostBookmark{link.host, "", link.addr.value_or(link.target), "123456", std::nullopt},
      SavedHostBookmark{link.host, "", link.package_name, std::nullopt, link.title}};
  const std::optional<std::string> leases[] = {std::nullopt, link.target, link.addr};
  for (const auto& bookmark : bookmarks) {
    const auto direct = cmd::launch_direct_address(link, bookmark);
    if (direct) check(direct->find(':') != std::string::npos);
    if (link.addr) check(!direct || *direct == *link.addr);
    if (!link.addr && bookmark) check(!direct || *direct == bookmark->addr);
    for (const auto& lease : leases) {
      if (!direct) continue;
      const bool vouched = cmd::launch_address_vouched(*direct, bookmark, lease);
      check(vouched == ((bookmark && bookmark->addr == *direct) || (lease && *lease == *direct)));
    }
  }
}

struct Case {
  std::string_view name;
  std::function<void(std::string_view)> run;
};

const Case kCases[] = {
    {"connect_zivara_host",
     [](std::string_view json) {
       auto a = decoded("connect_zivara_host", json);
       if (!a) return;
       check(a->get<std::string>(0) && a->get<bool>(2));
       check_address(*a->get<std::string>(0));
       check_pin(text_arg(*a, 1));
     }},
    {"submit_pending_connect_auth",
     [](std::string_view json) {
       auto a = decoded("submit_pending_connect_auth", json);
       if (!a) return;
       check(a->get<std::string>(2) != nullptr);
       check_pin(text_arg(*a, 2));
       (void)text_arg(*a, 0);
       (void)text_arg(*a, 1);
     }},
    {"cancel_pending_connect_auth", [](std::string_view json) { (void)decoded("cancel_pending_connect_auth", json); }},
    {"ensure_zivara_app_ready",
     [](std::string_view json) {
       auto a = decoded("ensure_zivara_app_ready", json);
       if (!a) return;
       const auto* link = a->get<ZivaraAppLaunchUri>(0);
       check(link != nullptr);
       check_launch(*link);
     }},
    {"launch link text",
     [](std::string_view text) {
       if (const auto link = ZivaraAppLaunchUri::parse(text)) check_launch(*link);
     }},
};

WEVI_FUZZ_TARGET(fuzz_connect_command_args)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Case& c = kCases[data[0] % std::size(kCases)];
  c.run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}

}  // namespace fuzz_connect_command_args
