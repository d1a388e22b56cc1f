/*
 * Decides from the text of an address alone, with no name lookup, whether a secret may be sent
 * there. Both refusal functions ask secret_may_travel_to, which accepts the TLS schemes by prefix
 * and otherwise passes the result of url_host to is_loopback_host. No state is kept, so calls may
 * come in any order.
 */
#include "zivara/cloud/client/plain_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

bool starts_with_ascii_icase(std::string_view text, std::string_view prefix) {
  // Only `text` is lowered, so a prefix holding a capital letter would never match. The size test
  // comes first so that a shorter text fails at once.
  return text.size() >= prefix.size() && vault_stores::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string url_host(std::string_view url) {
  std::string_view t = wevi_proto::unicode::trim_white_space(url);
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
  // The path, query and fragment go before the '@' search; otherwise "relay/@localhost" would give
  // "localhost" instead of "relay".
  t = t.substr(0, t.find_first_of("/?#\\"));
  if (const auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  // Brackets are handled before the port, because an IPv6 literal has colons of its own: cutting
  // "[::1]:80" at the first colon would leave just "[".
  if (t.starts_with('[')) {
    const auto close = t.find(']');
    t = close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1);
  } else {
    t = t.substr(0, t.find(':'));
  }
  return vault_stores::ascii_lower(t);
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool secret_may_travel_to(std::string_view url) {
  const std::string_view t = wevi_proto::unicode::trim_white_space(url);
  if (starts_with_ascii_icase(t, "https://") || starts_with_ascii_icase(t, "wss://")) return true;
  return is_loopback_host(url_host(t));
}

std::optional<std::string> plain_http_sign_in_refusal(std::string_view base) {
  if (secret_may_travel_to(base)) return std::nullopt;
  return "refusing to sign in over plain http to " + url_host(base) +
         ": anyone on that network could read the password or token. Use the cloud's https:// address "
         "(plain http is accepted only for localhost, 127.0.0.0/8 and ::1)";
}

std::optional<std::string> plain_http_token_refusal(std::string_view url) {
  if (secret_may_travel_to(url)) return std::nullopt;
  const std::string_view t = wevi_proto::unicode::trim_white_space(url);
  // Wording only: an address without a scheme is reported as http too.
  const std::string_view scheme = starts_with_ascii_icase(t, "ws://") ? "ws" : "http";
  return "refusing to send the account's token over plain " + std::string(scheme) + " to " + url_host(t) +
         ": anyone on that network could read it and act as this account. Sign in again with the cloud's "
         "https:// address, or set the private cloud's address to https:// (plain http is accepted only for "
         "localhost, 127.0.0.0/8 and ::1)";
}

}  // namespace wevi_zivara::cloud
