// The gate every invoke from a page passes: where the page comes from, which
// frame sent it, and whether the command may run there.
#pragma once

#include <string>
#include <string_view>

#include "app/context/access_list.hpp"

namespace wevi_zivara_app_lib::context {

// Whether this build serves the page from the development server (the
// release build serves it from the asset table only).
enum class Build { Release, Development };

// The origin of a page address: "scheme://authority", lower-case scheme;
// empty when the address has no authority.
std::string origin_of(std::string_view uri);

// Local: the application's own scheme ("wevi://localhost"), the hot UI
// scheme ("weviota://localhost") and, in a development build only, the
// development server. Anything else is remote.
PageOrigin classify_page(std::string_view uri, Build build);

// Whether a top-level navigation to `uri` stays on the application's pages.
bool is_local_navigation(std::string_view uri, Build build);

struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_uri;  // the sending web view's address when the message arrived
  bool top_frame = true;
};

enum class GateVerdict { Application, BuiltIn, Refused };

struct GateDecision {
  GateVerdict verdict = GateVerdict::Refused;
  std::string refusal;  // "Command <name> not allowed by ACL" when refused
};

// Application commands pass from local top frames; built-in ("plugin:")
// commands only by the access list; everything else is refused.
GateDecision gate(const AccessList& list, std::string_view command, const CallSite& site, Build build);

}  // namespace wevi_zivara_app_lib::context
