/*
 * Checks the one-way record cipher that carries traffic after the handshake. Sealing writes a
 * header with a sequence number and a kind, then the ciphertext and a tag; opening needs the same
 * key and exactly the next number. Each cipher object keeps its own counter, which moves by one on
 * success and stays put on failure, so records must be opened in the order they were sealed unless
 * a test moves a counter by hand. Most tests use two ciphers with one fixed key, while the long
 * round trip takes its ciphers from a real handshake. The last test covers the fixed-length
 * comparison helper.
 */
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "test_bytes.hpp"
#include "zivara/e2ee/handshake.hpp"

using namespace wevi_zivara::e2ee;

namespace {

// Besides being an expected text, this tells the tamper test which failures must wipe the buffer.
constexpr std::string_view kTagMismatch = "E2EE authentication tag mismatch (tampered relay packet)";

struct Pair {
  WrpE2eeHalfCipher sealer;
  WrpE2eeHalfCipher opener;
};

// Both ends get the same key but are separate objects, so their counters both start at 0 and then
// move independently.
Pair make_pair() {
  std::array<std::uint8_t, 32> key{};
  key[3] = 0x42;
  return Pair{*WrpE2eeHalfCipher::from_raw_key(key), *WrpE2eeHalfCipher::from_raw_key(key)};
}

// Eight bytes a draw: the test fills about half a gigabyte, which a draw per byte made take
// minutes under the sanitizers.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t w = rng();
    // The last copy is cut to what is left: for n = 10 it copies 8 bytes and then 2. A plain 8
    // would write past the end.
    std::memcpy(b.data() + i, &w, std::min<std::size_t>(8, n - i));
  }
  return b;
}

}  // namespace

// Sizes spread over every power of two up to 1 MiB, both directions of one real session.
TEST(HalfCipher, TenThousandRecordsRoundTripBothWays) {
  auto controller = E2eeClientHandshake::start();
  auto host = accept_client_e2ee_init(controller->init_frame());
  auto done = std::move(*controller).finish(host->accept_frame);
  ASSERT_TRUE(host && done);
  // The fixed seed gives the same sizes and contents on every run, so a failing record number can
  // be reproduced.
  std::mt19937_64 rng(20240611);
  Bytes sealed_buffer;
  constexpr std::size_t kMax = std::size_t{1} << 20;
  for (int i = 0; i < 10000; ++i) {
    // The exponent is drawn first, from 0 to 20, so short records come up as often as long ones. A
    // size drawn evenly up to 1 MiB would almost never be small.
    const std::size_t bound = std::size_t{1} << (rng() % 21);
    // Record 0 is forced to the full 1 MiB, which random draws could miss. The + 1 lets a size
    // equal its bound.
    const std::size_t n = i == 0 ? kMax : std::min<std::size_t>(rng() % (bound + 1), kMax);
    const Bytes plain = random_bytes(rng, n);
    const std::uint8_t kind = static_cast<std::uint8_t>(1 + i % 2);
    // Two records in three go from controller to host, 6666 against 3334 the other way. The
    // counters drift apart, so a mix-up between directions would show as a sequence mismatch.
    const bool upstream = i % 3 != 0;
    WrpE2eeHalfCipher& sealer = upstream ? done->send : host->send;
    WrpE2eeHalfCipher& opener = upstream ? host->recv : done->recv;
    ASSERT_TRUE(sealer.seal_into(kind, plain, sealed_buffer));
    // The overhead is 26 bytes: 10 of header and 16 of tag.
    ASSERT_EQ(sealed_buffer.size(), n + 26);
    auto opened = opener.open(sealed_buffer);
    ASSERT_TRUE(opened) << i << ": " << opened.error();
    ASSERT_EQ(opened->kind, kind);
    ASSERT_TRUE(opened->plaintext == plain) << "record " << i;
  }
  EXPECT_EQ(done->send.sequence() + host->send.sequence(), 10000u);
  EXPECT_EQ(host->recv.sequence(), done->send.sequence());
}

TEST(HalfCipher, RecordLayout) {
  auto [sealer, opener] = make_pair();
  sealer.set_sequence(0x0102030405060708ull);
  auto record = sealer.seal(2, wevi_zivara::vault::as_bytes("abc"));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 29u);
  // Byte 0 is the marker, bytes 1 to 8 hold the sequence number with its lowest byte first, and
  // byte 9 is the kind.
  EXPECT_EQ(wevi_test::hex(ByteView(*record).first(10)), "7f080706050403020102");
  EXPECT_EQ(sealer.sequence(), 0x0102030405060709ull);

  auto empty = sealer.seal(1, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 26u);
  // The first record used up number ...08 and is never opened here, so the opener has to be moved
  // to ...09 to accept the second one.
  opener.set_sequence(0x0102030405060709ull);
  auto opened = opener.open(*empty);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->plaintext.empty());
}

// Each failure leaves the expected sequence alone, so the genuine next record still opens.
TEST(HalfCipher, TamperedReplayedAndShortRecordsFailWithTheirTexts) {
  auto [sealer, opener] = make_pair();
  const Bytes plain = wevi_test::unhex("00112233445566778899");
  auto r0 = sealer.seal(1, plain);
  auto r1 = sealer.seal(1, plain);
  auto r2 = sealer.seal(1, plain);
  ASSERT_TRUE(r0 && r1 && r2);
  // This moves the expected number to 1, which makes r0 a replay, r2 a gap and r1 the one record
  // that fits.
  ASSERT_TRUE(opener.open(*r0));

  // Each copy differs from the expected record in a single bit, so the error can only come from
  // that byte.
  const auto flipped = [&](std::size_t at) {
    Bytes b = *r1;
    b[at] ^= 0x01;
    return b;
  };
  Bytes wrong_marker = *r1;
  wrong_marker[0] = 0x7E;
  struct Case {
    const char* what;
    Bytes record;
    std::string error;
  };
  // With 10 bytes of plaintext the ciphertext is bytes 10 to 19 and the tag bytes 20 to 35. The
  // envelope is checked first, then the number, then the tag, which also covers the kind byte.
  // Flipping the lowest bit of byte 8 adds 2^56 to the number 1, giving 72057594037927937. A
  // record of 25 bytes is one short of the smallest possible.
  const Case cases[] = {
      {"replay of record 0", *r0, "E2EE sequence mismatch (expected 1, got 0)"},
      {"gap: record 2", *r2, "E2EE sequence mismatch (expected 1, got 2)"},
      {"sequence byte", flipped(1), "E2EE sequence mismatch (expected 1, got 0)"},
      {"high sequence byte", flipped(8), "E2EE sequence mismatch (expected 1, got 72057594037927937)"},
      {"kind byte", flipped(9), std::string(kTagMismatch)},
      {"first ciphertext byte", flipped(10), std::string(kTagMismatch)},
      {"last ciphertext byte", flipped(19), std::string(kTagMismatch)},
      {"first tag byte", flipped(20), std::string(kTagMismatch)},
      {"last tag byte", flipped(35), std::string(kTagMismatch)},
      {"marker", wrong_marker, "malformed E2EE frame envelope"},
      {"25 bytes", Bytes(r1->begin(), r1->begin() + 25), "malformed E2EE frame envelope"},
      {"empty", {}, "malformed E2EE frame envelope"},
  };
  for (const Case& c : cases) {
    auto opened = opener.open(c.record);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what;
    EXPECT_EQ(opener.sequence(), 1u) << c.what;
    // Opening in place refuses the same records with the same texts; a record whose tag
    // fails leaves no plaintext behind, one refused before that is left as it came.
    Bytes in_place = c.record;
    auto viewed = opener.open_in_place(in_place);
    ASSERT_FALSE(viewed) << c.what;
    EXPECT_EQ(viewed.error(), c.error) << c.what;
    EXPECT_EQ(opener.sequence(), 1u) << c.what;
    if (c.error == kTagMismatch) {
      // The range leaves out the 10 header bytes and the 16 tag bytes, so just the place where
      // plaintext would have been written must be zero.
      EXPECT_TRUE(std::all_of(in_place.begin() + 10, in_place.end() - 16, [](auto b) { return b == 0; })) << c.what;
    } else {
      EXPECT_EQ(in_place, c.record) << c.what;
    }
  }
  // The same opener has now refused 24 attempts, two for each case, and still expects number 1.
  auto next = opener.open(*r1);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->plaintext, plain);
  EXPECT_TRUE(opener.open(*r2));
}

// The plaintext is the record's own bytes after the header, for every size and kind.
TEST(HalfCipher, OpenInPlaceDecryptsInsideTheRecord) {
  auto [sealer, opener] = make_pair();
  std::mt19937_64 rng(7);
  // The sizes include nothing at all, a single byte, and both sides of 64 bytes.
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 4096u, 100'000u}) {
    const Bytes plain = random_bytes(rng, n);
    const std::uint8_t kind = n % 2 ? kRecordKindPacket : kRecordKindJson;
    auto record = sealer.seal(kind, plain);
    ASSERT_TRUE(record);
    auto opened = opener.open_in_place(*record);
    ASSERT_TRUE(opened) << n << ": " << opened.error();
    EXPECT_EQ(opened->kind, kind);
    // Comparing addresses proves that nothing was copied. The plaintext is a view into the record,
    // so the record must outlive it.
    EXPECT_EQ(opened->plaintext.data(), record->data() + kRecordHeaderSize) << n;
    EXPECT_TRUE(std::ranges::equal(opened->plaintext, plain)) << n;
  }
  EXPECT_EQ(opener.sequence(), sealer.sequence());
}

TEST(HalfCipher, ExhaustedSequenceIsNeverUsed) {
  auto [sealer, opener] = make_pair();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest number is reserved: sealing is refused before it can be used, and the counter does
  // not wrap to 0, which would repeat numbers under the same key.
  sealer.set_sequence(kMax);
  auto refused = sealer.seal(1, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "E2EE sequence counter exhausted");
  EXPECT_EQ(sealer.sequence(), kMax);

  // A record carrying the largest number, when that is the expected one, fails too.
  sealer.set_sequence(kMax - 1);
  auto last = sealer.seal(1, {});
  ASSERT_TRUE(last);
  (*last)[1] = 0xFF;  // the number becomes the largest value (tag no longer matters)
  // Without this the record would be refused for a sequence mismatch and never reach the
  // exhaustion check.
  opener.set_sequence(kMax);
  auto opened = opener.open(*last);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "E2EE sequence counter exhausted");
}

// Records appended behind what the buffer holds (a frame's header, earlier
// frames) keep it and open in turn; a refused one leaves the buffer as it was.
TEST(HalfCipher, SealAppendKeepsWhatTheBufferHeld) {
  auto [sealer, opener] = make_pair();
  Bytes out = wevi_test::unhex("c0ffee");
  const Bytes first(300'000, 0x5A);
  const auto second = wevi_zivara::vault::as_bytes("abc");
  ASSERT_TRUE(sealer.seal_append(1, first, out));
  ASSERT_TRUE(sealer.seal_append(2, second, out));
  // 3 + 300000 + 3 + 2 * 26 = 300058 bytes: appending adds each record's overhead and nothing
  // between records, so the offsets below can be computed from the plaintext sizes.
  ASSERT_EQ(out.size(), 3 + first.size() + second.size() + 2 * kRecordOverhead);
  EXPECT_EQ(wevi_test::hex(ByteView(out).first(3)), "c0ffee");
  auto a = opener.open(ByteView(out).subspan(3, first.size() + kRecordOverhead));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->kind, 1);
  EXPECT_EQ(a->plaintext, first);
  auto b = opener.open(ByteView(out).subspan(3 + first.size() + kRecordOverhead));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->kind, 2);
  EXPECT_TRUE(std::ranges::equal(b->plaintext, second));

  // The copy is taken before the refused call, so the comparison would notice a changed length as
  // well as a half-written record.
  const Bytes before = out;
  sealer.set_sequence(std::numeric_limits<std::uint64_t>::max());
  auto refused = sealer.seal_append(1, second, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "E2EE sequence counter exhausted");
  EXPECT_EQ(out, before);
}

// The sender loop's buffer is reused: once grown, sealing never moves it.
TEST(HalfCipher, SealIntoReusesTheBuffer) {
  auto [sealer, opener] = make_pair();
  Bytes out = wevi_test::unhex("deadbeef");
  const Bytes big(4096, 0xAB);
  ASSERT_TRUE(sealer.seal_into(2, big, out));
  // The address is taken after the first and largest seal. No later size exceeds 4096, so a
  // different address would mean a needless reallocation.
  const std::uint8_t* storage = out.data();
  for (std::size_t n : {4096u, 10u, 0u, 4000u}) {
    ASSERT_TRUE(sealer.seal_into(2, ByteView(big).first(n), out));
    EXPECT_EQ(out.size(), n + 26);
    EXPECT_EQ(out.data(), storage);
  }
  // Five records were sealed, numbered 0 to 4, and each replaced the one before. The buffer holds
  // only number 4, so the opener must skip to it.
  opener.set_sequence(4);
  auto opened = opener.open(out);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->plaintext, Bytes(4000, 0xAB));
}

TEST(HalfCipher, ConstantTimeEq34) {
  std::array<std::uint8_t, 34> ref{};
  // The values run from 0 to 99 without repeating, so bytes compared at the wrong position would
  // not match.
  for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<std::uint8_t>(i * 3);
  Bytes same(ref.begin(), ref.end());
  EXPECT_TRUE(constant_time_eq_34(same, ref));
  Bytes last = same;
  last[33] ^= 1;
  EXPECT_FALSE(constant_time_eq_34(last, ref));
  // Length counts as well: 33 equal bytes and 34 equal bytes plus a zero are both unequal to the
  // reference.
  Bytes shorter(ref.begin(), ref.begin() + 33);
  EXPECT_FALSE(constant_time_eq_34(shorter, ref));
  Bytes longer = same;
  longer.push_back(0);
  EXPECT_FALSE(constant_time_eq_34(longer, ref));
}
