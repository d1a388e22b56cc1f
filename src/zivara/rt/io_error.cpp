#include "zivara/rt/io_error.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace wevi_zivara::rt {

IoError IoError::from_code(const std::error_code& ec) {
  IoErrorKind kind = IoErrorKind::os;
  if (ec == asio::error::eof) {
    kind = IoErrorKind::unexpected_eof;
  } else if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    switch (ec.value()) {
      case ETIMEDOUT:
        kind = IoErrorKind::timed_out;
        break;
      case ECONNREFUSED:
        kind = IoErrorKind::connection_refused;
        break;
      case ECONNRESET:
        kind = IoErrorKind::connection_reset;
        break;
      case ECONNABORTED:
        kind = IoErrorKind::connection_aborted;
        break;
      case EACCES:
      case EPERM:
        kind = IoErrorKind::permission_denied;
        break;
      case EADDRNOTAVAIL:
        kind = IoErrorKind::address_not_available;
        break;
      case EPIPE:
        kind = IoErrorKind::broken_pipe;
        break;
      case EINVAL:
        kind = IoErrorKind::invalid_input;
        break;
      default:
        break;
    }
  }
  return IoError{kind, ec.message(), ec};
}

const char* kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::timed_out:
      return "timed out";
    case IoErrorKind::invalid_data:
      return "invalid data";
    case IoErrorKind::invalid_input:
      return "invalid input";
    case IoErrorKind::connection_refused:
      return "connection refused";
    case IoErrorKind::connection_reset:
      return "connection reset";
    case IoErrorKind::connection_aborted:
      return "connection aborted";
    case IoErrorKind::permission_denied:
      return "permission denied";
    case IoErrorKind::address_not_available:
      return "address not available";
    case IoErrorKind::broken_pipe:
      return "broken pipe";
    case IoErrorKind::unexpected_eof:
      return "unexpected end of input";
    case IoErrorKind::unsupported:
      return "unsupported";
    case IoErrorKind::other:
      return "other";
    case IoErrorKind::os:
      return "os error";
  }
  return "other";
}

}  // namespace wevi_zivara::rt
