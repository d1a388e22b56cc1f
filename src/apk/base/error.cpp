/*
 * Builds the I/O error values and the display text of inspection errors. Each IoError pairs a code
 * for programs with a message for people, and text() puts a prefix chosen by kind before the
 * stored detail.
 */
#include "apk/base/error.hpp"

#include <fmt/format.h>

namespace wevi_apk {

IoError IoError::from_errno(int err) {
  std::error_code code(err, std::generic_category());
  return {code, code.message()};
}

// A read that ends early sets no errno, so a general I/O code stands in.
IoError IoError::unexpected_eof() { return {std::make_error_code(std::errc::io_error), "unexpected end of file"}; }

IoError IoError::nul_in_path() {
  return {std::make_error_code(std::errc::invalid_argument), "file name contained an unexpected NUL byte"};
}

std::string ApkInspectError::text() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("unable to read package file: {}", detail_);
    case Kind::InvalidArchive:
      return fmt::format("invalid ZIP/APK archive: {}", detail_);
    case Kind::MissingEntry:
      return fmt::format("required archive entry missing: {}", detail_);
    case Kind::InvalidManifest:
      return fmt::format("invalid binary AndroidManifest.xml: {}", detail_);
  }
  // Reached only if kind_ holds none of the listed values.
  return detail_;
}

}  // namespace wevi_apk
