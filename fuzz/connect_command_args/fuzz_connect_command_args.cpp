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
// - disconnect_zivara_host, reset_host_trust: the host id is required.
// - remove_saved_bookmark, over a list made from the same input: what stays
//   keeps its order and matches neither argument, what goes matches one, and
//   the ids forgotten are those of what went (not blank) and the given one.
// - scan_lan_hosts: the wait is the time-out (600 when absent) within 80..3000.
// - register_desktop_app_shortcut: the slug, the launcher name, the launcher's
//   ten lines and the web clip page keep their rules.
// - LAN beacons (one per line): this device and foreign owners never listed,
//   at most 256.
// - LAN fingerprint of address texts (one per line): never 0, any order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/connect/address.hpp"
#include "app/commands/connect/bookmarks.hpp"
#include "app/commands/connect/lan_scan.hpp"
#include "app/commands/connect/launch_ready.hpp"
#include "app/commands/connect/nic_hash_cache.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "app/ipc/args.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/discovery/lan_wire.hpp"
#include "zivara/discovery/scan.hpp"
#include "zivara/shortcut/shortcut_text.hpp"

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

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool blank(std::string_view s) { return wevi_proto::unicode::trim_white_space(s).empty(); }

void check_removal(const ipc::Args& a) {
  const auto id = text_arg(a, 0);
  const auto addr = text_arg(a, 1);
  const std::string i = id.value_or(""), d = addr.value_or("");
  const std::vector<SavedHostBookmark> list = {{i, "a", d},
                                               {std::string(wevi_proto::unicode::trim_white_space(i)), "b", "x"},
                                               {" ", "c", std::string(wevi_proto::unicode::trim_white_space(d))},
                                               {"other", "d", "elsewhere"}};
  const auto plan = cmd::plan_bookmark_removal(list, id, addr);
  const std::optional<std::string> want_id =
      id && !blank(*id) ? std::optional<std::string>(wevi_proto::unicode::trim_white_space(*id)) : std::nullopt;
  const std::optional<std::string> want_addr =
      addr && !blank(*addr) ? std::optional<std::string>(wevi_proto::unicode::trim_white_space(*addr)) : std::nullopt;
  std::vector<std::string> forget;
  std::size_t k = 0;
  for (const auto& b : list) {
    const bool goes = (want_id && b.host_id == *want_id) || (want_addr && b.addr == *want_addr);
    if (goes) {
      if (!blank(b.host_id)) forget.push_back(b.host_id);
      continue;
    }
    check(k < plan.kept.size() && plan.kept[k] == b);
    ++k;
  }
  check(k == plan.kept.size());
  if (want_id) forget.push_back(*want_id);
  check(plan.forget == forget);
}

void check_shortcut(const wevi_proto::url::ZivaraShortcutRequest& req) {
  namespace sc = wevi_zivara::shortcut;
  const std::string slug = sc::shortcut_slug(req);
  check(!slug.empty() && slug.size() <= 80 && slug.front() != '-');
  for (char c : slug) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  const std::string name = sc::launcher_name(req);
  check(!name.empty() && name.front() != '.' && name.back() != '.');
  check(name.find_first_of(std::string_view("\0\"*/:<>?\\|\n\r\t", 13)) == std::string::npos);
  const std::string link = req.launch_uri.to_scheme_url();
  const auto launcher = sc::launcher_text(name, link, "wevi-remote", slug);
  const auto lines = lines_of(launcher);
  check(lines.size() == 11 && lines.back().empty());
  check(lines[3] == "Name=" + name && lines[5].starts_with("Exec=xdg-open \"") && lines[5].ends_with("\""));
  check(lines[9] == "StartupWMClass=wevi-remote-" + slug);
  if (req.app_name.find('\n') != std::string::npos) return;
  const std::string text = sc::build_ios_webclip_html(req);
  const auto page = lines_of(text);
  check(page.size() == 19);
  check(page[9] == "  <title>" + sc::html_escape(req.app_name) + "</title>");
}

void check_beacons(std::string_view text) {
  std::vector<wevi_zivara::discovery::DiscoveredPeer> answers;
  for (auto line : lines_of(text)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    if (auto b = wevi_zivara::discovery::parse_beacon({bytes, line.size()})) answers.push_back({"10.0.0.9:17588", *b});
  }
  const std::string self = answers.empty() ? "" : answers.front().beacon.host_id;
  for (const std::optional<std::string>& hint : {std::optional<std::string>(), std::optional<std::string>("h")}) {
    const auto kept = cmd::visible_lan_peers(answers, self, hint);
    check(kept.size() <= cmd::kMaxLanScanAnswers && kept.size() <= answers.size());
    for (const auto& p : kept) {
      check(p.beacon.host_id != self);
      check(hint && p.beacon.account_id_hint ? *p.beacon.account_id_hint == *hint : p.beacon.requires_pin);
    }
  }
}

void check_fingerprint(std::string_view text) {
  std::vector<std::string> addrs;
  for (auto line : lines_of(text)) addrs.emplace_back(line);
  const std::uint64_t fp = wevi_zivara_app_lib::commands::nic_hash_cache::lan_fingerprint(addrs);
  check(fp != 0);
  std::reverse(addrs.begin(), addrs.end());
  check(wevi_zivara_app_lib::commands::nic_hash_cache::lan_fingerprint(addrs) == fp);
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
    {"disconnect_zivara_host",
     [](std::string_view json) {
       if (auto a = decoded("disconnect_zivara_host", json)) check(a->get<std::string>(0) != nullptr);
     }},
    {"reset_host_trust",
     [](std::string_view json) {
       if (auto a = decoded("reset_host_trust", json)) check(a->get<std::string>(0) != nullptr);
     }},
    {"remove_saved_bookmark",
     [](std::string_view json) {
       if (auto a = decoded("remove_saved_bookmark", json)) check_removal(*a);
     }},
    {"scan_lan_hosts",
     [](std::string_view json) {
       auto a = decoded("scan_lan_hosts", json);
       if (!a) return;
       const auto* t = a->get<std::uint64_t>(0);
       const auto wait = wevi_zivara::discovery::scan_window(t ? *t : cmd::kDefaultLanScanMs).count();
       check(wait >= 80 && wait <= 3000 && (!t || *t < 80 || *t > 3000 || wait == static_cast<long>(*t)));
     }},
    {"register_desktop_app_shortcut",
     [](std::string_view json) {
       auto a = decoded("register_desktop_app_shortcut", json);
       if (!a) return;
       const auto* req = a->get<wevi_proto::url::ZivaraShortcutRequest>(0);
       check(req != nullptr);
       check_shortcut(*req);
     }},
    {"lan beacons", check_beacons},
    {"lan fingerprint", check_fingerprint},
};

WEVI_FUZZ_TARGET(fuzz_connect_command_args)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Case& c = kCases[data[0] % std::size(kCases)];
  c.run(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}

}  // namespace fuzz_connect_command_args
