// Opening a web address in the user's browser: `xdg-open` from PATH with the
// address as its one argument, never through a shell. Only "https://" and
// "http://" addresses are opened.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kOnlyWebLinks = "仅支持打开 http/https 链接";

// Started (not awaited: the opener is reaped in the background), or
// `kOnlyWebLinks`, or "无法打开浏览器: <system error>".
std::expected<void, std::string> open_platform_external_url(std::string_view url);

// `xdg-open` from PATH with `argument` as its one argument (a web address or
// a local file), standard streams on /dev/null and no other descriptor of
// ours, reaped in the background;
// the system error text when it cannot be started.
std::expected<void, std::string> start_platform_opener(const std::string& argument);

}  // namespace wevi_zivara_app_lib::commands
