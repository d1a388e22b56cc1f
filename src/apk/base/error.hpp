// The package inspector's one error type, shared by the ZIP reader, the binary
// XML parser and the inspection itself. Each kind shows as a fixed prefix
// followed by its detail; callers display `text()` as it stands.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace wevi_apk {

// An operating-system failure (or an end of file before the bytes a read
// needed). `message` is the human text shown after the prefix.
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err);
  static IoError unexpected_eof();
  static IoError nul_in_path();
};

class ApkInspectError {
 public:
  enum class Kind { Io, InvalidArchive, MissingEntry, InvalidManifest };

  static ApkInspectError io(IoError err) { return {Kind::Io, std::move(err.message), err.code}; }
  static ApkInspectError invalid_archive(std::string msg) { return {Kind::InvalidArchive, std::move(msg), {}}; }
  static ApkInspectError missing_entry(std::string name) { return {Kind::MissingEntry, std::move(name), {}}; }
  static ApkInspectError invalid_manifest(std::string msg) { return {Kind::InvalidManifest, std::move(msg), {}}; }

  Kind kind() const { return kind_; }
  // The archive message, the entry name, the manifest message or the OS text.
  const std::string& detail() const { return detail_; }
  // Set for Io only.
  std::error_code io_code() const { return code_; }
  // Display form: "invalid ZIP/APK archive: central directory overflow", ...
  std::string text() const;

  friend bool operator==(const ApkInspectError&, const ApkInspectError&) = default;

 private:
  ApkInspectError(Kind kind, std::string detail, std::error_code code)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}

  Kind kind_;
  std::string detail_;
  std::error_code code_;
};

template <class T>
using ApkResult = std::expected<T, ApkInspectError>;

}  // namespace wevi_apk
