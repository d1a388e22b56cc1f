// Sealed datagrams: header, nonce, sealing across threads, replay window,
// keys and NACK records.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "zivara/udp_fast/datagram.hpp"

namespace uf = wevi_zivara::udp_fast;
using uf::ReplayWindow;

namespace {

// Byte i is seed + 7 * i, cut to eight bits, so a seed names one fixed key. Seed 0 gives 0, 7, 14
// and so on, which the hex check in RandomKeysAndTheirForms relies on.
uf::Key32 test_key(std::uint8_t seed) {
  uf::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// Each call makes a separate cipher with its own send counter and replay window. Two calls with
// the same seed share the key, which is how the tests get the two ends of one session.
std::shared_ptr<uf::WrpUdpCipher> cipher(std::uint8_t seed = 1) { return *uf::WrpUdpCipher::create(test_key(seed)); }

}  // namespace

TEST(UdpDatagram, HeaderLayoutAndEmptyPayload) {
  auto host = cipher();
  auto ctl = cipher();
  auto d = host->seal_datagram(uf::kTypePing, uf::kChannelController, {});
  ASSERT_TRUE(d);
  // 20 header bytes plus a 16-byte tag; an empty payload adds nothing between them.
  ASSERT_EQ(d->size(), 36u);
  EXPECT_EQ((*d)[0], 'W');
  EXPECT_EQ((*d)[1], 'V');
  EXPECT_EQ((*d)[2], 1);
  EXPECT_EQ((*d)[3], 0);
  const auto key = test_key(1);
  // The connection id on the wire is the first eight bytes of the key, in key order.
  EXPECT_TRUE(std::equal(key.begin(), key.begin() + 8, d->begin() + 4));
  EXPECT_EQ(uf::get_u64(d->data() + 12), 1u) << "the first counter is 1";
  auto opened = ctl->open_datagram_in_place_detailed(uf::kChannelController, *d);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_EQ(opened->counter, 1u);
  EXPECT_EQ(opened->type, 1);
  EXPECT_TRUE(opened->fresh);
}

// The nonce is header byte 3 (the channel), bytes 4 to 6 (the start of the connection id) and
// bytes 12 to 19 (the counter). The type byte, here 4, is not part of it, so two datagrams of
// different types still need different counters under one key and channel.
TEST(UdpDatagram, NonceFromHeader) {
  std::array<std::uint8_t, 20> h{'W', 'V', 4, 1, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2};
  const auto n = uf::datagram_nonce(h);
  const wevi_zivara::e2ee::Nonce want{1, 0xA1, 0xA2, 0xA3, 9, 8, 7, 6, 5, 4, 3, 2};
  EXPECT_EQ(n, want);
}

TEST(UdpDatagram, OpenRejectsForeignAndDamagedDatagrams) {
  auto host = cipher();
  const std::vector<std::uint8_t> text{1, 2, 3, 4, 5};
  auto fresh = [&] { return *host->seal_datagram(uf::kTypeControl, uf::kChannelController, text); };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // The channel the receiver expects. The first case leaves the datagram intact and fails on
    // this alone.
    std::uint8_t channel;
  } cases[] = {
      {"wrong expected channel (reflected)", [](auto&) {}, uf::kChannelHost},
      {"bad magic", [](auto& d) { d[0] = 'X'; }, uf::kChannelController},
      {"other connection id", [](auto& d) { d[5] ^= 1; }, uf::kChannelController},
      {"flipped type", [](auto& d) { d[2] ^= 1; }, uf::kChannelController},
      {"flipped counter", [](auto& d) { d[12] ^= 0x40; }, uf::kChannelController},
      {"flipped ciphertext", [](auto& d) { d[21] ^= 1; }, uf::kChannelController},
      {"flipped tag", [](auto& d) { d.back() ^= 1; }, uf::kChannelController},
      {"short", [](auto& d) { d.resize(35); }, uf::kChannelController},
  };
  for (const auto& c : cases) {
    // A new receiver for each case, because the good datagram below carries counter 2 every time
    // and a shared window would refuse it as a duplicate from the second case on.
    auto rx = cipher();
    auto d = fresh();
    c.damage(d);
    EXPECT_FALSE(rx->open_datagram_in_place_detailed(c.channel, d)) << c.what;
    // The window did not move: an authentic datagram with a low counter opens.
    host->set_next_counter_for_test(2);
    auto good = fresh();
    EXPECT_TRUE(rx->open_datagram_in_place_detailed(uf::kChannelController, good)) << c.what;
    // The next case's damaged datagram therefore carries 1000. Had its rejection moved the window,
    // counter 2 would lie 998 below the highest, outside the 512 that are kept, and the good
    // datagram would fail.
    host->set_next_counter_for_test(1000);
  }
}

TEST(UdpDatagram, DamagedPlaintextIsZeroed) {
  auto host = cipher();
  auto rx = cipher();
  std::vector<std::uint8_t> text(40, 0x5A);
  auto d = *host->seal_datagram(uf::kTypeControl, 0, text);
  d.back() ^= 1;
  EXPECT_FALSE(rx->open_datagram_in_place_detailed(0, d));
  // Opening works in the caller's buffer, so a failed tag check must not leave unauthenticated
  // plaintext there. The range is the 40 text bytes between header and tag.
  EXPECT_TRUE(std::all_of(d.begin() + 20, d.end() - 16, [](std::uint8_t b) { return b == 0; }));
}

TEST(UdpDatagram, CounterExhaustion) {
  auto c = cipher();
  c->set_next_counter_for_test(UINT64_MAX - 1);
  auto last = c->seal_datagram(1, 0, {});
  ASSERT_TRUE(last);
  EXPECT_EQ(uf::get_u64(last->data() + 12), UINT64_MAX - 1);
  // UINT64_MAX itself is never handed out. Sealing fails from here on instead of wrapping round to
  // counters, and so nonces, that were already used with this key.
  auto refused = c->seal_datagram(1, 0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "UDP AEAD sequence counter exhausted");
}

TEST(UdpDatagram, SealingOnManyThreadsUsesEachCounterOnce) {
  auto tx = cipher();
  auto rx = cipher();
  constexpr int kThreads = 4, kEach = 300;
  // Sized before the threads start. Each thread appends only to its own element, so the results
  // need no lock; the cipher is the one object they share.
  std::vector<std::vector<std::vector<std::uint8_t>>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> text(100, static_cast<std::uint8_t>(t));
      for (int i = 0; i < kEach; ++i) out[t].push_back(*tx->seal_datagram(uf::kTypeControl, 0, text));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> counters;
  std::vector<std::pair<std::uint64_t, int>> order;
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < out[t].size(); ++i) {
      counters.insert(uf::get_u64(out[t][i].data() + 12));
      // Packs thread and position into one number: 605 is thread 2, item 5, since 605 / 300 is 2
      // and 605 % 300 is 5.
      order.emplace_back(uf::get_u64(out[t][i].data() + 12), t * kEach + static_cast<int>(i));
    }
  }
  // In counter order every datagram opens with its own thread's bytes.
  std::sort(order.begin(), order.end());
  // Opening one thread's list after another could put the highest counter more than 511 ahead of
  // datagrams still waiting, and the replay window would refuse them.
  for (auto [counter, at] : order) {
    const int t = at / kEach;
    auto o = rx->open_datagram_in_place_detailed(0, out[t][at % kEach]);
    ASSERT_TRUE(o) << counter;
    EXPECT_TRUE(std::all_of(o->plaintext.begin(), o->plaintext.end(), [&](auto b) { return b == t; }));
  }
  // 1200 distinct values with a minimum of 1 and a maximum of 1200 leave no room for a repeat or a
  // gap.
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*counters.begin(), 1u);
  EXPECT_EQ(*counters.rbegin(), std::uint64_t{kThreads * kEach});
}

TEST(UdpDatagram, DuplicateOpensOnce) {
  auto tx = cipher();
  auto rx = cipher();
  auto d = *tx->seal_datagram(uf::kTypeControl, 0, std::vector<std::uint8_t>{9});
  // Taken before the first open, which decrypts in place. Opening d itself twice would fail on its
  // changed bytes and prove nothing about replay.
  auto copy = d;
  EXPECT_TRUE(rx->open_datagram_in_place_detailed(0, d));
  EXPECT_FALSE(rx->open_datagram_in_place_detailed(0, copy));
}

TEST(ReplayWindowTest, Sequences) {
  using V = ReplayWindow::Verdict;
  struct Case {
    const char* what;
    // Counters go to one window in this order. AcceptedLate means below the highest but unseen and
    // at most 511 behind. After 611 the lowest acceptable counter is 100, so 12 and 99 are refused
    // although they never arrived.
    std::vector<std::pair<std::uint64_t, V>> steps;
  } cases[] = {
      {"1, 3, 2 all accepted, 2 late", {{1, V::AcceptedNewest}, {3, V::AcceptedNewest}, {2, V::AcceptedLate}}},
      {"duplicate of highest", {{5, V::AcceptedNewest}, {5, V::Rejected}}},
      {"late duplicate", {{5, V::AcceptedNewest}, {7, V::AcceptedNewest}, {5, V::Rejected}, {6, V::AcceptedLate}}},
      {"first counter may be anything", {{1000000, V::AcceptedNewest}, {999999, V::AcceptedLate}}},
      {"511 below is inside, 512 below is out",
       {{1000, V::AcceptedNewest}, {489, V::AcceptedLate}, {488, V::Rejected}}},
      {"jump of 600 forgets everything before",
       {{10, V::AcceptedNewest},
        {11, V::AcceptedNewest},
        {611, V::AcceptedNewest},
        {12, V::Rejected},
        {99, V::Rejected},
        {100, V::AcceptedLate}}},
      {"shift keeps old bits",
       {{100, V::AcceptedNewest},
        {90, V::AcceptedLate},
        {170, V::AcceptedNewest},
        {90, V::Rejected},
        {100, V::Rejected},
        {95, V::AcceptedLate}}},
      {"shift across word boundaries",
       {{1, V::AcceptedNewest},
        {2, V::AcceptedNewest},
        {300, V::AcceptedNewest},
        {1, V::Rejected},
        {2, V::Rejected},
        {3, V::AcceptedLate}}},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (auto [counter, want] : c.steps)
      EXPECT_EQ(w.check_and_accept_detailed(counter), want) << c.what << " @" << counter;
  }
}

TEST(UdpSessionKeys, RandomKeysAndTheirForms) {
  auto a = uf::generate_udp_session_key();
  auto b = uf::generate_udp_session_key();
  EXPECT_NE(a.connection_id, b.connection_id);
  EXPECT_NE(a.key, b.key);
  // The id is read out of the key, so both ends derive the same one from the key alone.
  EXPECT_EQ(a.connection_id, uf::get_u64(a.key.data()));
  ASSERT_EQ(a.key_hex.size(), 64u);
  EXPECT_EQ(a.key_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto fixed = uf::udp_session_key_from(test_key(0));
  EXPECT_EQ(fixed.key_hex.substr(0, 6), "00070e");
}

TEST(VideoNack, SealAndDecode) {
  auto tx = cipher();
  auto rx = cipher();
  std::vector<std::uint16_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto d = *uf::seal_client_video_nack(*tx, 0xAABBCCDD, ten);
  // The payload is a four-byte frame id, a count byte and eight two-byte indices. Ten were passed
  // in; the last two are dropped without an error.
  EXPECT_EQ(d.size(), 36u + 5 + 16);
  EXPECT_EQ(d[2], uf::kTypeNack);
  auto o = rx->open_datagram_in_place_detailed(0, d);
  ASSERT_TRUE(o);
  auto n = uf::decode_video_nack_payload(o->plaintext);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->frame_id, 0xAABBCCDDu);
  EXPECT_EQ(n->indices, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // An empty list is refused at the sender, since the decoder takes a count of 0 as 1 and could
  // not represent it.
  auto empty = uf::seal_client_video_nack(*tx, 1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty NACK index list");
}

// The count byte at offset 4 is first brought into the range 1 to 8, then 5 + 2 * k bytes must be
// present. A count of 200 becomes 8 and needs 21 bytes, exactly what that case holds; a count of 2
// with only 7 bytes rejects the whole record. Indices are little-endian: 0x34, 0x12 is 0x1234.
TEST(VideoNack, DecodeCases) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    std::optional<uf::VideoNack> want;
  } cases[] = {
      {"k = 0 counts as one", {7, 0, 0, 0, 0, 0x34, 0x12}, uf::VideoNack{7, {0x1234}}},
      {"six bytes", {7, 0, 0, 0, 1, 0x34}, std::nullopt},
      {"k beyond the bytes", {7, 0, 0, 0, 2, 1, 0}, std::nullopt},
      {"extra bytes ignored", {1, 0, 0, 0, 1, 5, 0, 9, 9}, uf::VideoNack{1, {5}}},
      {"k above 8 counts as 8",
       {2, 0, 0, 0, 200, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0},
       uf::VideoNack{2, {1, 2, 3, 4, 5, 6, 7, 8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(uf::decode_video_nack_payload(c.payload), c.want) << c.what;
}

// Both ends count from 1 under the same key, so the channel byte in the nonce is what keeps the
// two directions apart. The host's first 50 sends must not affect its receive window, which still
// has to accept the controller's counter 1.
TEST(UdpDatagram, OneCipherSealsAndOpensInTurn) {
  auto host = cipher();
  auto ctl = cipher();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint8_t> big(1128, 3);
    for (int i = 0; i < 50; ++i) {
      auto d = *host->seal_datagram(uf::kTypeVideoData, uf::kChannelHost, big);
      ASSERT_TRUE(ctl->open_datagram_in_place_detailed(uf::kChannelHost, d));
    }
    auto d = *ctl->seal_datagram(uf::kTypeNack, uf::kChannelController, std::vector<std::uint8_t>(9, 1));
    EXPECT_TRUE(host->open_datagram_in_place_detailed(uf::kChannelController, d)) << round;
  }
}
