/*
 * Seals and opens numbered records for one direction, with the sequence counter supplying both the
 * header number and the AEAD nonce. Sealing funnels into seal_at, which takes a number before
 * encrypting. Opening runs check_envelope and then decrypt, which moves the counter on only after
 * the tag has been verified. Both ends therefore have to process records in the same order.
 */
#include "zivara/e2ee/half_cipher.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace wevi_zivara::e2ee {

namespace {

// This value is kept out of use as a record number, so adding one to a sequence cannot wrap to 0
// and repeat earlier nonces.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();

// Sequence 258 (0x0102) gives four zero bytes, then 02 01 and six more zeros.
Nonce nonce_for(std::uint64_t sequence) {
  Nonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

std::uint64_t read_sequence(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

Result<WrpE2eeHalfCipher> WrpE2eeHalfCipher::from_raw_key(KeyView key) {
  auto aead = ChaCha20Poly1305::create(key);
  if (!aead) return std::unexpected(std::string("failed to initialize ChaCha20-Poly1305 key"));
  return WrpE2eeHalfCipher(std::move(*aead));
}

Result<Bytes> WrpE2eeHalfCipher::seal(std::uint8_t kind, ByteView plaintext) {
  Bytes out;
  out.reserve(plaintext.size() + kRecordOverhead);
  if (auto sealed = seal_into(kind, plaintext, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

Result<void> WrpE2eeHalfCipher::seal_into(std::uint8_t kind, ByteView plaintext, Bytes& out) {
  // Resizing (not clearing) keeps the buffer's bytes, so a reused buffer is not zero-filled
  // before being overwritten.
  return seal_at(kind, plaintext, out, 0);
}

Result<void> WrpE2eeHalfCipher::seal_append(std::uint8_t kind, ByteView plaintext, Bytes& out) {
  return seal_at(kind, plaintext, out, out.size());
}

// The plaintext must not lie inside `out`, because the resize may move the buffer and the header
// is written before the plaintext is read.
Result<void> WrpE2eeHalfCipher::seal_at(std::uint8_t kind, ByteView plaintext, Bytes& out, std::size_t at) {
  const std::uint64_t s = sequence_;
  if (s == kExhausted) return std::unexpected(std::string("E2EE sequence counter exhausted"));
  // Advancing before encryption keeps a failed attempt's nonce from being used again for other
  // data under the same key.
  sequence_ = s + 1;

  // With `at` 0 and 100 bytes of plaintext the record takes 126 bytes: header 0 to 9, ciphertext
  // 10 to 109, tag 110 to 125.
  out.resize(at + plaintext.size() + kRecordOverhead);
  std::uint8_t* p = out.data() + at;
  p[0] = kRecordMarker;
  for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<std::uint8_t>(s >> (8 * i));
  p[9] = kind;
  Tag tag{};
  if (!aead_.seal(nonce_for(s), ByteView(p, kRecordHeaderSize), plaintext, p + kRecordHeaderSize, tag)) {
    out.resize(at);
    return std::unexpected(std::string("E2EE ChaCha20-Poly1305 seal failed"));
  }
  std::memcpy(p + kRecordHeaderSize + plaintext.size(), tag.data(), tag.size());
  return {};
}

Result<std::uint64_t> WrpE2eeHalfCipher::check_envelope(ByteView record) const {
  // The length test comes first, as the header reads and the size subtraction in the callers rely
  // on it.
  if (record.size() < kRecordOverhead || record[0] != kRecordMarker) {
    return std::unexpected(std::string("malformed E2EE frame envelope"));
  }
  const std::uint64_t r = read_sequence(record.data() + 1);
  if (r != sequence_) {
    return std::unexpected(fmt::format("E2EE sequence mismatch (expected {}, got {})", sequence_, r));
  }
  if (r == kExhausted) return std::unexpected(std::string("E2EE sequence counter exhausted"));
  return r;
}

// Call only after check_envelope has accepted the record, else the subtraction below could
// underflow.
Result<void> WrpE2eeHalfCipher::decrypt(ByteView record, std::uint64_t sequence, std::uint8_t* out) {
  const std::size_t n = record.size() - kRecordOverhead;
  Tag tag{};
  std::memcpy(tag.data(), record.data() + kRecordHeaderSize + n, tag.size());
  if (!aead_.open(nonce_for(sequence), record.first(kRecordHeaderSize), record.subspan(kRecordHeaderSize, n), out,
                  tag)) {
    // Decryption writes its output before the tag is judged, so unauthenticated bytes may already
    // be there.
    vault::secure_zero(out, n);
    return std::unexpected(std::string("E2EE authentication tag mismatch (tampered relay packet)"));
  }
  sequence_ = sequence + 1;
  return {};
}

Result<OpenedRecord> WrpE2eeHalfCipher::open(ByteView record) {
  auto r = check_envelope(record);
  if (!r) return std::unexpected(r.error());
  // The kind byte is part of the associated data, so a changed one fails the tag check and is not
  // returned.
  OpenedRecord opened{.kind = record[9], .plaintext = Bytes(record.size() - kRecordOverhead)};
  if (auto d = decrypt(record, *r, opened.plaintext.data()); !d) return std::unexpected(d.error());
  return opened;
}

Result<OpenedRecordView> WrpE2eeHalfCipher::open_in_place(std::span<std::uint8_t> record) {
  auto r = check_envelope(record);
  if (!r) return std::unexpected(r.error());
  // The view points into the caller's buffer and is valid only as long as that buffer is.
  const auto plaintext = record.subspan(kRecordHeaderSize, record.size() - kRecordOverhead);
  if (auto d = decrypt(record, *r, plaintext.data()); !d) return std::unexpected(d.error());
  return OpenedRecordView{.kind = record[9], .plaintext = plaintext};
}

bool constant_time_eq_34(ByteView bytes, std::span<const std::uint8_t, 34> reference) noexcept {
  if (bytes.size() != reference.size()) return false;
  return vault::constant_time_equal(bytes, reference);
}

}  // namespace wevi_zivara::e2ee
