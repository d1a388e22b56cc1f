/*
 * Derives a shortcut's texts from a request, purely in memory. The slug and the display name come
 * from the request's fields by mapping characters one by one, launcher_text joins such texts with
 * the link and icon into the desktop entry, and build_ios_webclip_html makes a page that goes to
 * the link when opened. Each output has its own escaping, so the helpers are not interchangeable:
 * key-file quoting for Exec, entities for HTML, backslashes for the script string.
 */
#include "zivara/shortcut/shortcut_text.hpp"

#include <array>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::shortcut {
namespace {

namespace uni = wevi_proto::unicode;

constexpr std::size_t kMaxSlug = 80;
constexpr std::string_view kFallbackName = "Wevi Zivara App";

std::string_view trim_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

bool is_control(char32_t c) { return (c >= 0x01 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_in_filename(char32_t c) {
  using namespace std::literals;
  // The sv suffix keeps the full length: the list starts with a NUL, so a view built from the bare
  // pointer would stop at once and hold nothing.
  constexpr std::u32string_view reserved = U"\0\"*/:<>?\\|"sv;
  return reserved.find(c) != std::u32string_view::npos;
}

// The deep link as a JavaScript string literal.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool usable_icon_link(const std::optional<std::string>& url) {
  return url && url->starts_with("data:image/") && url->find_first_of("\"<>") == std::string::npos;
}

}  // namespace

// One pass over the input means that an entity is never escaped again: "<" gives "&lt;", not
// "&amp;lt;".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string sanitize_id_slug(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = uni::decode_at(text, i);
    i += d.len;
    const char32_t c = d.valid ? d.value : U'\uFFFD';
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
      mapped.push_back(static_cast<char>(c));
    else if (c >= 'A' && c <= 'Z')
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    else
      mapped.push_back('-');
  }
  const std::string_view kept = trim_char(mapped, '-');
  if (kept.empty()) return "app";
  // The cut follows the trimming, so a slug shortened to 80 may end in "-". Everything kept is
  // ASCII, so the cut cannot split a character.
  return std::string(kept.substr(0, kMaxSlug));
}

std::string sanitize_filename(std::string_view text) {
  const std::string valid = uni::from_utf8_lossy(text);
  const std::string_view trimmed = uni::trim_white_space(valid);
  std::string mapped;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto d = uni::decode_at(trimmed, i);
    if (is_reserved_in_filename(d.value))
      mapped.push_back('-');
    else if (is_control(d.value))
      mapped.push_back(' ');
    else
      mapped.append(trimmed.substr(i, d.len));
    i += d.len;
  }
  // Control characters at the ends have become blanks by now, hence the second trim: U+0001
  // followed by "a/b." is mapped to " a-b.", then trimmed to "a-b." and finally to "a-b".
  const std::string_view kept = trim_char(uni::trim_white_space(mapped), '.');
  return kept.empty() ? std::string(kFallbackName) : std::string(kept);
}

// For a$5% the first loop yields "a\$5%%", quotes included, and the second doubles the backslash
// to give "a\\$5%%". A backslash in the argument ends up as four. The doubling has to run last, or
// the backslashes added by the quoting would stay single.
std::string desktop_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
    if (c == '%') quoted.push_back('%');
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string shortcut_slug(const wevi_proto::url::ZivaraShortcutRequest& req) {
  const auto& link = req.launch_uri;
  // Host "PC.1", target "tv" and package "com.example.App" give "pc-1-tv-com-example-app". Case
  // and punctuation are lost, so requests that differ only in these share a slug.
  return sanitize_id_slug(link.host + "-" + link.target + "-" + link.package_name);
}

std::string launcher_name(const wevi_proto::url::ZivaraShortcutRequest& req) {
  const std::string_view label = req.host_label ? uni::trim_white_space(*req.host_label) : std::string_view();
  // Without this branch a blank label would leave an empty pair of parentheses after the name. App
  // "Chess" with label " Den " gives "Chess (Den)".
  if (label.empty()) return sanitize_filename(req.app_name);
  return sanitize_filename(req.app_name + " (" + std::string(label) + ")");
}

// Only the link is escaped here. Name, icon and slug go in unchanged and must hold no line feed,
// which would start a new line of the entry; launcher_name meets this by turning control
// characters into blanks.
std::string launcher_text(std::string_view name, std::string_view deep_link, std::string_view icon,
                          std::string_view slug) {
  std::string out = "[Desktop Entry]\nVersion=1.0\nType=Application\n";
  out += "Name=" + std::string(name) + "\n";
  out += "Comment=Launch remote Android app via Wevi Zivara\n";
  out += "Exec=xdg-open " + desktop_exec_argument(deep_link) + "\n";
  out += "Icon=" + std::string(icon) + "\n";
  out += "Terminal=false\nCategories=Game;Utility;\n";
  out += "StartupWMClass=wevi-remote-" + std::string(slug) + "\n";
  return out;
}

std::string build_ios_webclip_html(const wevi_proto::url::ZivaraShortcutRequest& req) {
  const std::string title = html_escape(req.app_name);
  // Without a usable icon this is empty and its line holds just two spaces, so the array keeps its
  // 19 entries.
  const std::string icon = usable_icon_link(req.icon_data_url)
                               ? "<link rel=\"apple-touch-icon\" href=\"" + html_escape(*req.icon_data_url) + "\" />"
                               : std::string();
  const std::string link = js_string(req.launch_uri.to_scheme_url());
  const std::array<std::string, 19> lines = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "<head>",
      "  <meta charset=\"utf-8\" />",
      "  <meta name=\"viewport\" content=\"width=device-width,initial-scale=1,viewport-fit=cover\" />",
      "  <meta name=\"apple-mobile-web-app-capable\" content=\"yes\" />",
      "  <meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\" />",
      "  <meta name=\"apple-mobile-web-app-title\" content=\"" + title + "\" />",
      "  " + icon,
      "  <title>" + title + "</title>",
      "  <style>body{margin:0;background:#09090b;color:#f4f4f5;font-family:-apple-system,sans-serif;display:flex;"
      "align-items:center;justify-content:center;height:100vh;text-align:center}</style>",
      "</head>",
      "<body>",
      "  <div>",
      "    <p>Opening <strong>" + title + "</strong> in Wevi Zivara\u2026</p>",
      "  </div>",
      "  <script>window.location.replace(" + link + ");</script>",
      "</body>",
      "</html>",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace wevi_zivara::shortcut
