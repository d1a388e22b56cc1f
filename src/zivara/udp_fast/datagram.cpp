#include "zivara/udp_fast/datagram.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "proto/cloud_util/hex.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::udp_fast {

ReplayWindow::Verdict ReplayWindow::check_and_accept_detailed(std::uint64_t c) {
  if (!started_) {
    highest_ = c;
    seen_ = {};
    set_bit(0);
    started_ = true;
    return Verdict::AcceptedNewest;
  }
  if (c <= highest_) {
    const std::uint64_t d = highest_ - c;
    if (d > 511 || seen_bit(static_cast<unsigned>(d))) return Verdict::Rejected;
    set_bit(static_cast<unsigned>(d));
    return Verdict::AcceptedLate;
  }
  shift_up(c - highest_);
  set_bit(0);
  highest_ = c;
  return Verdict::AcceptedNewest;
}

// Moves every seen bit i to i + d; bits beyond 511 fall away.
void ReplayWindow::shift_up(std::uint64_t d) {
  if (d >= 512) {
    seen_ = {};
    return;
  }
  const unsigned words = static_cast<unsigned>(d / 64);
  const unsigned bits = static_cast<unsigned>(d % 64);
  std::array<std::uint64_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    const int src = i - static_cast<int>(words);
    if (src < 0) break;
    std::uint64_t v = seen_[src] << bits;
    if (bits != 0 && src > 0) v |= seen_[src - 1] >> (64 - bits);
    out[i] = v;
  }
  seen_ = out;
}

e2ee::Nonce datagram_nonce(std::span<const std::uint8_t> h) {
  e2ee::Nonce n{};
  n[0] = h[3];
  std::memcpy(n.data() + 1, h.data() + 4, 3);
  std::memcpy(n.data() + 4, h.data() + 12, 8);
  return n;
}

std::expected<std::shared_ptr<WrpUdpCipher>, std::string> WrpUdpCipher::create(const Key32& key) {
  std::shared_ptr<WrpUdpCipher> c(new WrpUdpCipher());
  std::memcpy(c->conn_id_.data(), key.data(), 8);
  for (auto& s : c->slots_) {
    s.aead = e2ee::ChaCha20Poly1305::create(e2ee::KeyView(key));
    if (!s.aead) return std::unexpected(std::string("failed to init ChaCha20-Poly1305 UDP key"));
  }
  return c;
}

// A context nobody else uses right now; threads start at different slots so
// that they rarely meet.
WrpUdpCipher::Slot& WrpUdpCipher::acquire() {
  thread_local const std::size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
  for (std::size_t round = 0;; ++round) {
    for (std::size_t i = 0; i < kSlots; ++i) {
      Slot& s = slots_[(start + i) % kSlots];
      if (!s.busy.test_and_set(std::memory_order_acquire)) return s;
    }
    if (round > 0) std::this_thread::yield();
  }
}

std::expected<std::size_t, std::string> WrpUdpCipher::seal_into(std::uint8_t type, std::uint8_t channel,
                                                                ByteView plaintext, std::span<std::uint8_t> out) {
  const std::size_t total = kSealOverhead + plaintext.size();
  if (out.size() < total) return std::unexpected(std::string("UDP AEAD seal error"));
  std::uint64_t c = send_counter_.load(std::memory_order_relaxed);
  do {
    if (c == UINT64_MAX) return std::unexpected(std::string("UDP AEAD sequence counter exhausted"));
  } while (!send_counter_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed));

  std::uint8_t* p = out.data();
  p[0] = kMagic[0];
  p[1] = kMagic[1];
  p[2] = type;
  p[3] = channel;
  std::memcpy(p + 4, conn_id_.data(), 8);
  put_u64(p + 12, c);
  if (!plaintext.empty()) std::memcpy(p + kHeaderBytes, plaintext.data(), plaintext.size());
  e2ee::Tag tag{};
  Slot& s = acquire();
  const bool ok = s.aead->seal(datagram_nonce({p, kHeaderBytes}), ByteView(p, kHeaderBytes),
                               ByteView(p + kHeaderBytes, plaintext.size()), p + kHeaderBytes, tag);
  release(s);
  if (!ok) return std::unexpected(std::string("UDP AEAD seal error"));
  std::memcpy(p + kHeaderBytes + plaintext.size(), tag.data(), kTagBytes);
  return total;
}

std::expected<Bytes, std::string> WrpUdpCipher::seal_datagram(std::uint8_t type, std::uint8_t channel,
                                                              ByteView plaintext) {
  Bytes out(kSealOverhead + plaintext.size());
  auto n = seal_into(type, channel, plaintext, out);
  if (!n) return std::unexpected(n.error());
  return out;
}

std::optional<OpenedDatagram> WrpUdpCipher::open_datagram_in_place_detailed(std::uint8_t expected_channel,
                                                                            std::span<std::uint8_t> d) {
  if (d.size() < kSealOverhead || d[0] != kMagic[0] || d[1] != kMagic[1] || d[3] != expected_channel ||
      std::memcmp(d.data() + 4, conn_id_.data(), 8) != 0) {
    return std::nullopt;
  }
  const std::size_t n = d.size() - kSealOverhead;
  std::uint8_t* body = d.data() + kHeaderBytes;
  e2ee::Tag tag{};
  std::memcpy(tag.data(), body + n, kTagBytes);
  Slot& s = acquire();
  const bool ok = s.aead->open(datagram_nonce(d.first(kHeaderBytes)), ByteView(d.data(), kHeaderBytes),
                               ByteView(body, n), body, tag);
  release(s);
  if (!ok) {
    std::memset(body, 0, n);
    return std::nullopt;
  }
  const std::uint64_t counter = get_u64(d.data() + 12);
  ReplayWindow::Verdict v;
  {
    std::lock_guard lock(replay_mutex_);
    v = replay_.check_and_accept_detailed(counter);
  }
  if (v == ReplayWindow::Verdict::Rejected) return std::nullopt;
  return OpenedDatagram{{body, n}, counter, d[2], v == ReplayWindow::Verdict::AcceptedNewest};
}

UdpSessionKey udp_session_key_from(const Key32& key) {
  UdpSessionKey k;
  k.key = key;
  k.connection_id = get_u64(key.data());
  k.key_hex = wevi_proto::cloud::hex_encode(std::span<const std::uint8_t>(key));
  return k;
}

UdpSessionKey generate_udp_session_key() {
  Key32 key{};
  // A failing system random source leaves nothing sensible to do: retry.
  while (!vault::fill_random(key)) std::this_thread::yield();
  return udp_session_key_from(key);
}

std::expected<Bytes, std::string> seal_client_video_nack(WrpUdpCipher& cipher, std::uint32_t frame_id,
                                                         std::span<const std::uint16_t> indices) {
  if (indices.empty()) return std::unexpected(std::string("empty NACK index list"));
  const std::size_t k = std::min(indices.size(), kMaxNackIndices);
  std::array<std::uint8_t, 5 + 2 * kMaxNackIndices> payload{};
  put_u32(payload.data(), frame_id);
  payload[4] = static_cast<std::uint8_t>(k);
  for (std::size_t i = 0; i < k; ++i) put_u16(payload.data() + 5 + 2 * i, indices[i]);
  return cipher.seal_datagram(kTypeNack, kChannelController, ByteView(payload.data(), 5 + 2 * k));
}

std::optional<VideoNack> decode_video_nack_payload(ByteView p) {
  if (p.size() < 7) return std::nullopt;
  const std::size_t k = std::clamp<std::size_t>(p[4], 1, kMaxNackIndices);
  if (p.size() < 5 + 2 * k) return std::nullopt;
  VideoNack n;
  n.frame_id = get_u32(p.data());
  for (std::size_t i = 0; i < k; ++i) n.indices.push_back(get_u16(p.data() + 5 + 2 * i));
  return n;
}

void write_fragment_record(std::uint8_t* out, std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                           ByteView bytes) {
  put_u32(out, frame_id);
  put_u16(out + 4, index);
  put_u16(out + 6, count);
  if (!bytes.empty()) std::memcpy(out + kFragmentRecordHeader, bytes.data(), bytes.size());
}

}  // namespace wevi_zivara::udp_fast
