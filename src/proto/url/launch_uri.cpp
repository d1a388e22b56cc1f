#include "proto/url/launch_uri.hpp"

#include <algorithm>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"

namespace wevi_proto::url {
namespace {

constexpr std::string_view kScheme = "weviremote://";
constexpr std::size_t kMaxPackageName = 180;

bool is_blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through and the
// locale has no influence.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The part after the accepted prefix, or nothing.
std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view web_host) {
  if (text.starts_with(kScheme)) return text.substr(kScheme.size());
  if (web_host.empty()) return std::nullopt;
  for (const std::string_view scheme : {"https://", "http://"}) {
    std::string_view rest = text;
    if (!rest.starts_with(scheme)) continue;
    rest.remove_prefix(scheme.size());
    if (!rest.starts_with(web_host)) continue;
    rest.remove_prefix(web_host.size());
    if (!rest.starts_with('/')) continue;
    return rest.substr(1);
  }
  return std::nullopt;
}

// A blank value leaves the field as it was, so for a repeated key the last value that is not blank
// wins: "host=a&host=" gives "a".
void take_unless_blank(std::optional<std::string>& field, std::string value) {
  if (!is_blank(value)) field = std::move(value);
}

}  // namespace

bool is_safe_package_name(std::string_view name) {
  // The empty case must leave first, as front() and back() below need at least one character.
  if (name.empty() || name.size() > kMaxPackageName) return false;
  if (name.find('.') == std::string_view::npos || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::optional<std::string> normalize_orientation(std::string_view text) {
  const std::string v = ascii_lower(unicode::trim_white_space(text));
  if (v == "p" || v == "portrait" || v == "vertical") return "portrait";
  if (v == "l" || v == "landscape" || v == "horizontal") return "landscape";
  return std::nullopt;
}

// Encoding keeps a value from breaking the query apart: a host "a&b" is written as "a%26b". Empty
// host, target or package are written too, though parse() would then refuse the link.
std::string ZivaraAppLaunchUri::to_scheme_url() const {
  std::string out = "weviremote://launch?host=" + percent_encode(host);
  out += "&target=" + percent_encode(target);
  out += "&pkg=" + percent_encode(package_name);
  out += standalone ? "&standalone=1" : "&standalone=0";
  if (orientation) out += "&orientation=" + percent_encode(*orientation);
  if (title && !is_blank(*title)) out += "&title=" + percent_encode(*title);
  if (addr && !is_blank(*addr)) out += "&addr=" + percent_encode(*addr);
  return out;
}

std::optional<ZivaraAppLaunchUri> ZivaraAppLaunchUri::parse(std::string_view text, std::string_view web_host) {
  if (text.size() < kScheme.size()) return std::nullopt;
  const auto rest = strip_prefix(text, web_host);
  if (!rest) return std::nullopt;
  const std::size_t q = rest->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Trailing slashes are dropped before the comparison, so "launch/?host=.." is accepted like
  // "launch?host=..".
  std::string_view path = rest->substr(0, q);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path != "launch") return std::nullopt;

  std::optional<std::string> host, target, pkg;
  ZivaraAppLaunchUri out;
  std::string_view query = rest->substr(q + 1);
  for (;;) {
    // Without a further "&", amp is npos and substr takes all that remains as the last piece.
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The split is at the first "=", so later ones belong to the value; a piece without "=" is
    // skipped. Keys are compared as written, without decoding, and unknown ones are ignored.
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      // Decoding comes before the checks, so they see the text that is stored. An unsafe package
      // name leaves an earlier one in place, whereas an unknown orientation clears an earlier one.
      // Standalone is off for "0" or "false" in any case and on for every other value, the empty
      // one included.
      std::string value = percent_decode(piece.substr(eq + 1));
      if (key == "host")
        take_unless_blank(host, std::move(value));
      else if (key == "target" || key == "vm")
        take_unless_blank(target, std::move(value));
      else if (key == "addr")
        take_unless_blank(out.addr, std::move(value));
      else if (key == "title")
        take_unless_blank(out.title, std::move(value));
      else if (key == "pkg" && is_safe_package_name(value))
        pkg = std::move(value);
      else if (key == "orientation")
        out.orientation = normalize_orientation(value);
      else if (key == "standalone")
        out.standalone = !(value == "0" || ascii_lower(value) == "false");
    }
    // This must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last piece forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!host || !target || !pkg) return std::nullopt;
  out.host = std::move(*host);
  out.target = std::move(*target);
  out.package_name = std::move(*pkg);
  return out;
}

using namespace wevi_proto::json;
// The JSON keys differ from the link's: the package is "package_name" here and "pkg" in a link.
WEVI_JSON_RECORD_IMPL(ZivaraAppLaunchUri, "ZivaraAppLaunchUri", Positional::Yes,
                      required("host", &ZivaraAppLaunchUri::host), required("target", &ZivaraAppLaunchUri::target),
                      required("package_name", &ZivaraAppLaunchUri::package_name),
                      optional("orientation", &ZivaraAppLaunchUri::orientation),
                      required("standalone", &ZivaraAppLaunchUri::standalone),
                      optional("title", &ZivaraAppLaunchUri::title),
                      defaulted("addr", &ZivaraAppLaunchUri::addr, std::optional<std::string>{}, Emit::OmitIfAbsent))

}  // namespace wevi_proto::url
