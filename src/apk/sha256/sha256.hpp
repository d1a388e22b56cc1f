// Streaming SHA-256 (FIPS 180-4) and whole-file hashing to lower-case hex.
// Whole blocks use the CPU's SHA extensions when present (chosen once per
// process), the portable rounds otherwise; both give the same digest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "apk/base/error.hpp"

namespace wevi_apk::sha256 {

using Digest = std::array<uint8_t, 32>;

// One running digest; belongs to one caller. update() takes any length, also
// empty; finalize() spends the state (call it on an rvalue).
class Sha256 {
 public:
  Sha256();

  void update(std::span<const uint8_t> bytes);
  Digest finalize() &&;
  // 64 lower-case hexadecimal digits.
  std::string finalize_hex() &&;

  // The compression function on one 64-byte block.
  void compress_block(std::span<const uint8_t, 64> block);

 private:
  std::array<uint8_t, 64> buffer_{};
  std::array<uint32_t, 8> state_;
  size_t buffered_len_ = 0;
  uint64_t total_len_ = 0;
};

std::string to_hex(std::span<const uint8_t> bytes);

// Hashes the whole file in 256 KiB reads (a file of 1 MiB or more is read on
// a second thread, ahead of the hash); the holes of a sparse file are hashed
// as zeros without being read. Blocking: run it on the blocking pool. Fails
// with the OS error of open or read (a directory fails at its first read); a
// path with a NUL byte is refused before any system call.
std::expected<std::string, IoError> sha256_file_hex(const std::filesystem::path& path);

}  // namespace wevi_apk::sha256
