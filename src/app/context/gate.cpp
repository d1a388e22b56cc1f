/*
 * Decides whether a page's command may run, from the page's address, its frame and the access
 * list. gate reduces the address to an origin through classify_page, then separates application
 * commands from "plugin:" ones. Every call is computed afresh from its arguments.
 */
#include "app/context/gate.hpp"

#include "app/context/shell_config.hpp"
#include "proto/policy/app_scheme.hpp"

namespace wevi_zivara_app_lib::context {

std::string origin_of(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string out;
  // Only the scheme is lowered; the authority keeps its case and port, and later comparisons are
  // exact.
  for (char c : uri.substr(0, sep)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  const std::string_view rest = uri.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  out += "://";
  out += rest.substr(0, end);
  return out;
}

PageOrigin classify_page(std::string_view uri, Build build) {
  const std::string origin = origin_of(uri);
  if (origin.empty()) return PageOrigin::Remote;
  if (origin == wevi_proto::policy::app_origins()[0]) return PageOrigin::Local;
  if (origin == std::string(kHotUiScheme) + "://localhost") return PageOrigin::Local;
  if (build == Build::Development) {
    std::string_view dev = kDevelopmentAddress;
    // Origins carry no trailing slash, so the configured address must lose its own before
    // comparing.
    if (dev.ends_with('/')) dev.remove_suffix(1);
    if (origin == dev) return PageOrigin::Local;
  }
  return PageOrigin::Remote;
}

bool is_local_navigation(std::string_view uri, Build build) {
  // The two about: addresses lack "://" and would classify as remote, so navigation admits them by
  // name; gate still treats them as remote.
  return uri == "about:blank" || uri == "about:srcdoc" || classify_page(uri, build) == PageOrigin::Local;
}

GateDecision gate(const AccessList& list, std::string_view command, const CallSite& site, Build build) {
  const PageOrigin origin = classify_page(site.page_uri, build);
  const bool built_in = command.starts_with("plugin:");
  GateDecision d;
  if (site.top_frame) {
    if (!built_in && origin == PageOrigin::Local) {
      d.verdict = GateVerdict::Application;
      return d;
    }
    // An application command from a remote page has no entry and is refused here.
    if (built_in && is_command_allowed(list, command, site.window_label, site.webview_label, origin)) {
      d.verdict = GateVerdict::BuiltIn;
      return d;
    }
  }
  // Subframe calls land here whatever the command; the verdict is still its default, Refused.
  d.refusal = "Command " + std::string(command) + " not allowed by ACL";
  return d;
}

}  // namespace wevi_zivara_app_lib::context
