// `WrpError`: the error value of the protocol library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace wevi_proto {

enum class WrpErrorKind : std::uint8_t {
  Protocol,  // a packet or message that breaks its layout
};

struct WrpError {
  WrpErrorKind kind = WrpErrorKind::Protocol;
  std::string message;  // short English text, UTF-8

  static WrpError protocol(std::string message) { return {WrpErrorKind::Protocol, std::move(message)}; }
  friend bool operator==(const WrpError&, const WrpError&) = default;
};

template <class T>
using WrpResult = std::expected<T, WrpError>;

// A malformed packet: the first kind with its text.
inline std::unexpected<WrpError> protocol_fault(std::string message) {
  return std::unexpected(WrpError::protocol(std::move(message)));
}

}  // namespace wevi_proto
