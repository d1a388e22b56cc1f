#pragma once
// Carries an OAuth redirect caught on the controller to the listener waiting
// on the remote target's loopback interface: one HTTP GET through a
// short-lived loopback tunnel, whose answer is handed back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "zivara/tunnel/client_tunnels.hpp"

namespace wevi_zivara::tunnel {

struct CallbackTarget {
  std::uint16_t port = 0;
  std::string path;  // "/" and everything after it, query included
};

// "http://localhost:<port>[/path]" or "http://127.0.0.1:<port>[/path]".
std::expected<CallbackTarget, std::string> parse_callback_url(std::string_view callback_url);

// The request the listener receives.
std::string callback_request_text(const CallbackTarget& target);

inline constexpr std::chrono::milliseconds kCallbackGatherTime{1200};
inline constexpr std::size_t kCallbackAnswerLimit = 1'048'576;

// What the listener sent back, as handed to the caller: its first
// kCallbackAnswerLimit bytes as UTF-8 (invalid bytes replaced), or
// kCallbackSentAnswer when it sent nothing.
std::string callback_answer_text(std::string gathered);

// The listener's answer, gathered until the host reports its end,
// `gather_for` passes or kCallbackAnswerLimit bytes have come
// (`callback_answer_text`).
asio::awaitable<std::expected<std::string, std::string>> bridge_zivara_oauth_callback(
    std::shared_ptr<ClientTunnels> client, std::string target_id, std::string callback_url,
    std::chrono::milliseconds gather_for = kCallbackGatherTime);

inline constexpr std::string_view kCallbackSentAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 32\r\n\r\nWevi Zivara OAuth callback sent.";

}  // namespace wevi_zivara::tunnel
