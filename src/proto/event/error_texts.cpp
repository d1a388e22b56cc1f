#include "proto/event/error_texts.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::event {

std::string bad_request_message(std::string_view fault_with_position) {
  return std::string(message::kBadRequestPrefix) + std::string(fault_with_position);
}

std::string call_error_text(std::string_view code, std::string_view message) {
  if (code.empty() || message.starts_with(code)) return std::string(message);
  return std::string(code) + ": " + std::string(message);
}

std::string handshake_error_text(std::string_view code, std::string_view message) {
  const std::string_view c = unicode::trim_white_space(code);
  const std::string_view m = unicode::trim_white_space(message);
  if (c.empty() || c == code::kUnauthorized || m.find(c) != std::string_view::npos) return std::string(m);
  return std::string(c) + ": " + std::string(m);
}

bool hello_error_forgets_ticket(std::string_view code, std::string_view message) {
  return code == code::kInvalidPinOrToken || code == code::kPinOrTokenRequired ||
         message.find(code::kInvalidPinOrToken) != std::string_view::npos ||
         message.find(code::kPinOrTokenRequired) != std::string_view::npos;
}

bool pending_error_keeps_waiting(std::string_view code, bool user_can_retry) {
  return user_can_retry && code == code::kInvalidPinOrToken;
}

}  // namespace wevi_proto::event
