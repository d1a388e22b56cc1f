#include "zivara/ws/addr/endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "proto/unicode/utf8.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::ws {

namespace {

namespace unicode = wevi_proto::unicode;

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

}  // namespace

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const unicode::Decoded d = unicode::decode_at(s, i);
    if (d.valid && unicode::is_white_space(d.value)) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += d.len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

ParsedEndpoint parse_ws_endpoint(std::string_view endpoint, std::string_view default_path) {
  std::string_view t = unicode::trim_white_space(endpoint);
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
  std::string_view h = unicode::trim_white_space(host);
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
