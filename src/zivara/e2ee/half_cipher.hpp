#pragma once
// One direction of a session: seals or opens sealed records.
//
// Sealed record of a plaintext of n bytes, n + 26 bytes in all:
//   0x7F | sequence (u64 little-endian) | kind (1 JSON, 2 binary packet) | ciphertext (n) | tag (16)
// The first 10 bytes are the associated data; the nonce is four zero bytes followed by
// the sequence (u64 little-endian). Only the exact next sequence opens, so a relay can
// neither replay, reorder nor drop a record that is followed by others.

#include <cstdint>
#include <optional>

#include "zivara/e2ee/aead.hpp"
#include "zivara/e2ee/bytes.hpp"

namespace wevi_zivara::e2ee {

inline constexpr std::uint8_t kRecordMarker = 0x7F;
inline constexpr std::uint8_t kRecordKindJson = 1;
inline constexpr std::uint8_t kRecordKindPacket = 2;
inline constexpr std::size_t kRecordHeaderSize = 10;
inline constexpr std::size_t kRecordOverhead = kRecordHeaderSize + 16;

struct OpenedRecord {
  std::uint8_t kind = 0;  // returned unchanged, never checked here
  Bytes plaintext;
};

// A record opened where it lies: the plaintext is the record's own bytes after its header.
struct OpenedRecordView {
  std::uint8_t kind = 0;  // returned unchanged, never checked here
  std::span<std::uint8_t> plaintext;
};

// An instance is used either for sealing or for opening, never both. It has no lock: its
// owner hands it to one task at a time, and records are sealed in the order they are
// written and opened in the order they arrive. Move-only (it owns the key schedule).
class WrpE2eeHalfCipher {
 public:
  // Sequence 0. Error: "failed to initialize ChaCha20-Poly1305 key".
  static Result<WrpE2eeHalfCipher> from_raw_key(KeyView key);

  // Seals into a new buffer of n + 26 bytes. Advances the sequence.
  Result<Bytes> seal(std::uint8_t kind, ByteView plaintext);

  // Replaces the content of `out` with the sealed record, reusing its capacity, so a
  // sender loop allocates nothing per record once the buffer has grown. The sequence
  // advances before the AEAD step: a record whose sealing fails still consumes its number.
  // Errors: "E2EE sequence counter exhausted" (sequence unchanged),
  // "E2EE ChaCha20-Poly1305 seal failed".
  Result<void> seal_into(std::uint8_t kind, ByteView plaintext, Bytes& out);
  // The same, appending the record after what `out` holds (a frame's header,
  // earlier frames), which keeps; on an error `out` is as it was.
  Result<void> seal_append(std::uint8_t kind, ByteView plaintext, Bytes& out);

  // Checks, in order: at least 26 bytes and marker 0x7F ("malformed E2EE frame envelope"),
  // sequence equal to the expected one ("E2EE sequence mismatch (expected E, got R)"),
  // not the largest u64 ("E2EE sequence counter exhausted"), tag
  // ("E2EE authentication tag mismatch (tampered relay packet)"). The expected sequence
  // advances only on success; no plaintext of a failed record leaves this call.
  Result<OpenedRecord> open(ByteView record);

  // The same checks and errors, decrypting inside `record` itself: a receiver that owns its
  // buffer opens records without a copy or an allocation. On failure the ciphertext part of
  // `record` is wiped when the tag check failed, else left as it was.
  Result<OpenedRecordView> open_in_place(std::span<std::uint8_t> record);

  // Sealing: the number the next record will carry. Opening: the number it must carry.
  std::uint64_t sequence() const noexcept { return sequence_; }
  void set_sequence(std::uint64_t sequence) noexcept { sequence_ = sequence; }

 private:
  explicit WrpE2eeHalfCipher(ChaCha20Poly1305 aead) : aead_(std::move(aead)) {}
  // The envelope and sequence checks shared by both ways of opening; the record's sequence.
  Result<std::uint64_t> check_envelope(ByteView record) const;
  // Decrypts the record's ciphertext into `out` (n bytes, may be the ciphertext itself) and
  // advances the sequence; on a tag mismatch `out` is wiped.
  Result<void> decrypt(ByteView record, std::uint64_t sequence, std::uint8_t* out);
  // Seals the record into `out` from `at` on, which `out` is cut or grown to end with it;
  // on an error `out` ends at `at`.
  Result<void> seal_at(std::uint8_t kind, ByteView plaintext, Bytes& out, std::size_t at);
  ChaCha20Poly1305 aead_;
  std::uint64_t sequence_ = 0;
};

// True only when `bytes` is exactly 34 bytes long and equal to `reference`, in time that
// does not depend on the position of the first difference.
bool constant_time_eq_34(ByteView bytes, std::span<const std::uint8_t, 34> reference) noexcept;

}  // namespace wevi_zivara::e2ee
