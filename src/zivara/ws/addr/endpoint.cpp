#include "zivara/ws/addr/endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::ws {

namespace {

// Length of the Unicode white-space character encoded at the start (or, with
// `back`, at the end) of s; 0 when there is none.
std::size_t space_len(std::string_view s, bool back) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  unsigned char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  for (auto m : kMulti) {
    if (back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  }
  return 0;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = space_len(s, false)) s.remove_prefix(n);
  while (std::size_t n = space_len(s, true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (std::size_t n = space_len(s.substr(i), false)) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

ParsedEndpoint parse_ws_endpoint(std::string_view endpoint, std::string_view default_path) {
  std::string_view t = trim_unicode_space(endpoint);
  std::string_view default_port;
  std::string_view rest;
  if (t.starts_with("wss://")) {
    rest = t.substr(6);
    default_port = ":443";
  } else if (t.starts_with("udp://")) {
    rest = t.substr(6);
  } else if (t.starts_with("ws://")) {
    rest = t.substr(5);
    default_port = ":80";
  } else {
    return {std::string(t), std::string(t), std::string(default_path)};
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? std::string(default_path) : std::string(rest.substr(slash));
  std::string dial(authority);
  if (!default_port.empty()) {
    bool has_port = authority.starts_with('[') ? authority.find("]:") != std::string_view::npos
                                               : authority.find(':') != std::string_view::npos;
    if (!has_port) dial += default_port;
  }
  return {std::move(dial), std::string(authority), std::move(target)};
}

std::string strip_port_for_sni(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (std::count(host.begin(), host.end(), ':') == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

bool is_domain_hostname(std::string_view host) {
  std::string_view h = trim_unicode_space(host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  while (h.ends_with('.')) h.remove_suffix(1);
  if (h.empty()) return false;
  if (iequals_ascii(h, "localhost")) return false;
  if (h.size() > 10 && iequals_ascii(h.substr(h.size() - 10), ".localhost")) return false;
  if (parse_ip(h)) return false;
  return true;
}

}  // namespace wevi_zivara::ws
