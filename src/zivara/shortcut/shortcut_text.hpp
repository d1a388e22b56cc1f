#pragma once
// The texts of an application shortcut: the names derived from a request,
// the desktop launcher's lines and the home-screen web clip page. Pure text
// work; nothing here fails.
#include <string>
#include <string_view>

#include "proto/url/shortcut_request.hpp"

namespace wevi_zivara::shortcut {

// "&" first, then "<", ">" and the double quote become entities; single
// quotes stay.
std::string html_escape(std::string_view text);

// ASCII digits and lower-case letters stay, upper-case letters are lowered,
// every other character (one per UTF-8 sequence) becomes "-"; "-" trimmed
// from both ends; "app" when nothing is left, else the first 80 characters.
std::string sanitize_id_slug(std::string_view text);

// White space trimmed; NUL, the double quote, "*", "/", ":", "<", ">", "?",
// backslash and "|" become "-", other control characters (U+0001..U+001F,
// U+007F..U+009F) a blank; trimmed again, then "." trimmed from both ends;
// "Wevi Zivara App" when nothing is left. Invalid UTF-8 is replaced first.
std::string sanitize_filename(std::string_view text);

// One argument of a launcher's Exec line: double-quoted, with the double
// quote, "`", "$" and backslash escaped by a backslash, "%" written "%%"
// (no field code), and then every backslash doubled, since the Exec value is
// a key-file string whose escapes are undone before the quoting.
std::string desktop_exec_argument(std::string_view arg);

// The shortcut's slug: sanitize_id_slug of "<host>-<target>-<package>".
std::string shortcut_slug(const wevi_proto::url::ZivaraShortcutRequest& req);
// sanitize_filename of "<app_name> (<host_label trimmed>)", or of the app
// name alone when the label is absent or blank.
std::string launcher_name(const wevi_proto::url::ZivaraShortcutRequest& req);

// The ten lines of the launcher, each ending with a line feed.
std::string launcher_text(std::string_view name, std::string_view deep_link, std::string_view icon,
                          std::string_view slug);

// The web clip page; the icon link only for an `icon_data_url` that begins
// with "data:image/" and holds no double quote, "<" or ">".
std::string build_ios_webclip_html(const wevi_proto::url::ZivaraShortcutRequest& req);

}  // namespace wevi_zivara::shortcut
