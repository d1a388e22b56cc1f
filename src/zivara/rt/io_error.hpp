#pragma once
// I/O failures as values: an error kind plus a message. Every transport
// operation of the runtime kit and the WebSocket transport reports these;
// a stage adds its own message only for its own checks and time-outs.
#include <expected>
#include <string>
#include <system_error>

namespace wevi_zivara::rt {

enum class IoErrorKind {
  timed_out,
  invalid_data,
  invalid_input,
  connection_refused,
  connection_reset,
  connection_aborted,
  permission_denied,
  address_not_available,
  broken_pipe,
  unexpected_eof,
  unsupported,
  other,
  os,  // the operating system's own error; `code` holds it
};

struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;
  std::error_code code{};  // the system code for kinds taken from the system

  static IoError make(IoErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }
  // Maps a system or Asio error code to its kind, with the system's text.
  static IoError from_code(const std::error_code& ec);
};

// Short kind name for diagnostics ("timed out", "connection refused", ...).
const char* kind_name(IoErrorKind kind);

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
  return std::unexpected(IoError::make(kind, std::move(message)));
}
inline std::unexpected<IoError> io_fail(const std::error_code& ec) { return std::unexpected(IoError::from_code(ec)); }

}  // namespace wevi_zivara::rt
