// The UDP fast path against its peers in the same run:
// (a) sealing and opening 1,164-byte datagrams against raw EVP
//     ChaCha20-Poly1305 on the same bytes: "ratio seal_1164_vs_evp <x>"
//     (raw EVP's time over ours, seal and open together);
// (b) 60 frames/s of 30 KB over a lossy link made in namespaces (10 ms each
//     way, 1 % loss each way): the 99th percentile of send-to-complete
//     latency over the fast path, against the same frames sent
//     length-prefixed over kernel TCP on the same link:
//     "ratio frame_p99_vs_tcp_lossy <x>" (TCP's p99 over ours; TCP with the
//     namespace's default congestion control, named in the output, and
//     CUBIC for reference when that is another). Needs root;
//     without it (b) says why and prints no ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "support/peers.hpp"
#include "support/ratio_recorder.hpp"
#include "support/tcp_accept.hpp"
#include "zivara/udp_fast/datagram.hpp"
#include "zivara/udp_fast/lossy_fixture.hpp"

namespace uf = wevi_zivara::udp_fast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace netns = wevi_test::netns;

namespace {

// 36 bytes of each datagram are overhead: the 20 header bytes and the 16-byte tag laid out by hand
// in seal_open_evp. That leaves 1128 bytes of plaintext, and both benchmarks must use the same
// size for the ratio to mean anything.
constexpr std::size_t kPlain = 1164 - 36;  // a full data fragment record
// A fixed pattern (1, 4, 7, ...), so that each caller gets the same key without passing it around:
// sealer and opener here, host and controller in udp_latency.
uf::Key32 key() {
  uf::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 3 + 1);
  return k;
}

// One iteration is one seal plus one open. Ciphers and buffers are set up before the loop, so
// neither key setup nor allocation is timed.
void seal_open_ours(benchmark::State& state) {
  auto sealer = *uf::WrpUdpCipher::create(key());
  auto opener = *uf::WrpUdpCipher::create(key());
  std::vector<std::uint8_t> plain(kPlain, 0x5A), d(1164);
  for (auto _ : state) {
    auto n = sealer->seal_into(uf::kTypeVideoData, uf::kChannelHost, plain, d);
    // The opener gets only the bytes the sealer reported, not the whole buffer. Each pass seals
    // afresh from plain, so nothing left in d by the open carries over.
    auto o = opener->open_datagram_in_place_detailed(uf::kChannelHost, std::span(d.data(), *n));
    if (!o) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(o);
  }
}

// The same bytes through raw EVP: header as associated data, nonce per datagram.
void seal_open_evp(benchmark::State& state) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  const auto k = key();
  // Cipher and key are set once, without a nonce. The calls in the loop pass null for both and so
  // replace only the nonce, which keeps key setup out of the measured time.
  EVP_CipherInit_ex2(enc, c, k.data(), nullptr, 1, nullptr);
  EVP_CipherInit_ex2(dec, c, k.data(), nullptr, 0, nullptr);
  std::vector<std::uint8_t> plain(kPlain, 0x5A), d(1164);
  std::uint64_t counter = 1;
  int outl = 0;
  std::uint8_t tail[16];
  for (auto _ : state) {
    std::memcpy(d.data(), "WV\x04\x01", 4);
    std::memcpy(d.data() + 4, k.data(), 8);
    // The counter completes the 20-byte header (4 + 8 + 8) and has to be written before the nonce
    // is derived from it, since it is the only part that changes between datagrams.
    uf::put_u64(d.data() + 12, counter++);
    const auto nonce = uf::datagram_nonce(std::span(d.data(), 20));
    EVP_CipherInit_ex2(enc, nullptr, nullptr, nonce.data(), 1, nullptr);
    // A null output buffer makes EVP take the input as associated data: authenticated but not
    // encrypted. The opening side must feed the same 20 bytes, or the tag will not match.
    EVP_CipherUpdate(enc, nullptr, &outl, d.data(), 20);
    EVP_CipherUpdate(enc, d.data() + 20, &outl, plain.data(), static_cast<int>(kPlain));
    EVP_CipherFinal_ex(enc, tail, &outl);
    // The tag exists only after the final call. It goes right behind the ciphertext at offset 20 +
    // 1128 = 1148 and fills the datagram to 1164 bytes.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, d.data() + 20 + kPlain);
    EVP_CipherInit_ex2(dec, nullptr, nullptr, nonce.data(), 0, nullptr);
    EVP_CipherUpdate(dec, nullptr, &outl, d.data(), 20);
    // Decrypts over the ciphertext; the next iteration writes the whole datagram again.
    EVP_CipherUpdate(dec, d.data() + 20, &outl, d.data() + 20, static_cast<int>(kPlain));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, d.data() + 20 + kPlain);
    // The tag is checked here, against the one set just before, so this result alone tells whether
    // the datagram is authentic.
    if (EVP_CipherFinal_ex(dec, tail, &outl) != 1) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(d.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(c);
}

// ---- (b) frames over the lossy link ----

constexpr std::size_t kFrameBytes = 30 * 1024;
// 20 s at 60 frames/s: a p99 of a few hundred frames is decided by two or three of them.
constexpr std::uint32_t kFrames = 1200;
constexpr auto kInterval = std::chrono::microseconds(16667);

// Frame n starts with its number in four bytes, which the controller's callback in udp_latency
// reads back to find the frame's slot. The rest is a pattern shifted by n, so neighbouring frames
// differ.
uf::Bytes frame_of(std::uint32_t n) {
  uf::Bytes b(kFrameBytes);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + n);
  uf::put_u32(b.data(), n);
  return b;
}

struct Latency {
  double p50 = 0, p90 = 0, p99 = 0;
};

// Entry i of both vectors must belong to the same frame, and a default time point in done means it
// never completed. If the first of 1200 frames is missing, it counts about 19.98 + 5 = 24.98 s.
std::optional<Latency> latency_ms(std::vector<Clock::time_point>& sent, std::vector<Clock::time_point>& done) {
  std::vector<double> lat;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // A frame that never completed counts as the whole run's length late.
    const auto end = done[i] == Clock::time_point{} ? sent.back() + 5s : done[i];
    lat.push_back(std::chrono::duration<double, std::milli>(end - sent[i]).count());
  }
  // Also keeps lat.size() - 1 below from wrapping around.
  if (lat.empty()) return std::nullopt;
  std::sort(lat.begin(), lat.end());
  // With 1200 samples p99 is index 1200 * 99 / 100 = 1188, which leaves 11 slower ones. Twelve
  // missing frames are therefore enough to push p99 into the seconds.
  const auto at = [&](std::size_t pct) { return lat[std::min(lat.size() - 1, lat.size() * pct / 100)]; };
  return Latency{at(50), at(90), at(99)};
}

std::optional<Latency> udp_latency(netns::LossyLink& link) {
  using namespace wevi_test::udp;
  const auto k = key();
  HostEnd host(link.a().name(), k);
  if (!host.mux) return std::nullopt;
  // Frames are numbered from 1 here, so slot 0 stays unused until it is erased below.
  std::vector<Clock::time_point> sent(kFrames + 1), done(kFrames + 1);
  std::atomic<std::uint32_t> completed{0};
  std::atomic<bool> ready{false}, finished{false};
  std::optional<udp::endpoint> ctl_addr;
  std::mutex m;
  wevi_test::udp::ControllerStats stats;
  netns::NsThread controller(link.b().name(), [&] {
    ControllerEnd c(k);
    {
      // The address is stored before ready is set, so the main thread finds it filled once its
      // wait succeeds. If the ping fails, ready stays false and that wait runs out.
      std::lock_guard lock(m);
      ctl_addr = c.local();
    }
    if (!c.ping(host.addr())) return;
    ready = true;
    stats = c.run(
        host.addr(), [&] { return finished.load(); },
        [&](const uf::Bytes& f, Clock::time_point at) {
          const std::uint32_t n = uf::get_u32(f.data());
          // The number comes out of the received bytes, so it is checked before it is used as an
          // index. Only the first completion of a frame counts; a repeat would otherwise move its
          // time and let completed reach kFrames early.
          if (n >= 1 && n <= kFrames && done[n] == Clock::time_point{}) {
            done[n] = at;
            ++completed;
          }
        },
        120s);
  });
  if (!wevi_test::wait_until([&] { return ready.load(); }, 60s)) return std::nullopt;
  {
    std::lock_guard lock(m);
    host.handle->preconfirm_peer(*ctl_addr);
  }
  // All frames are built before the clock starts, so filling 30 KB buffers does not disturb the
  // pacing.
  std::vector<uf::Bytes> frames;
  for (std::uint32_t n = 1; n <= kFrames; ++n) frames.push_back(frame_of(n));
  const auto start = Clock::now();
  for (std::uint32_t n = 1; n <= kFrames; ++n) {
    // Deadlines are counted from start, not from the previous send, so one late wake-up does not
    // shift the frames after it. Frame 61 is due at 60 * 16667 us, about 1 s.
    std::this_thread::sleep_until(start + kInterval * (n - 1));
    sent[n] = Clock::now();
    host.send_frame(n, frames[n - 1], 4);
  }
  // Gives the last frames up to 3 s to arrive. The result is not needed: whatever is still missing
  // gets the penalty in latency_ms.
  wevi_test::wait_until([&] { return completed.load() == kFrames; }, 3s);
  // Must come before the join, because the controller's run polls this flag. After the join, done
  // and stats can be read without a lock.
  finished = true;
  controller.join();
  // Slot 0 holds default time points in both vectors and would otherwise enter the percentiles as
  // an enormous latency.
  sent.erase(sent.begin());
  done.erase(done.begin());
  std::printf("fast path: %u of %u frames completed, %zu rebuilt from parity, %zu with retransmissions, %zu NACKs\n",
              completed.load(), kFrames, stats.by_parity, stats.by_rtx, stats.nacks_sent);
  return latency_ms(sent, done);
}

// `want`: the sender's congestion control; none: the namespace's default.
// `used`: the one it ran.
std::optional<Latency> tcp_latency(netns::LossyLink& link, const char* want, std::string& used) {
  // Counted from 0, unlike the UDP side: TCP keeps the order, so the nth message read is the nth
  // sent and no frame number has to be looked at.
  std::vector<Clock::time_point> sent(kFrames), done(kFrames);
  std::atomic<int> port{0};
  std::atomic<bool> failed{false};
  netns::NsThread receiver(link.b().name(), [&] {
    const int s = wevi_bench::accept_one_tcp(netns::LossyLink::kAddrB, port);
    if (s < 0) {
      failed = true;
      return;
    }
    // Every message is 4 + 30720 = 30724 bytes, so the reader counts bytes and does not parse the
    // length prefix.
    std::vector<std::uint8_t> buf(kFrameBytes + 4);
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      std::size_t got = 0;
      // One recv may return any part of a message. A frame is stamped only when its last byte is
      // in, so a lost segment also delays the frames queued behind it.
      while (got < buf.size()) {
        const ssize_t r = ::recv(s, buf.data() + got, buf.size() - got, 0);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got < buf.size()) break;
      done[n] = Clock::now();
    }
    ::close(s);
  });
  if (!wevi_test::wait_until([&] { return port.load() != 0 || failed.load(); }, 60s) || failed) return std::nullopt;
  // A socket belongs to the network namespace of the thread that creates it, so it has to be
  // opened in here.
  netns::in_netns(link.a().name(), [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port.load()));
    ::inet_pton(AF_INET, netns::LossyLink::kAddrB, &a.sin_addr);
    // Without this, Nagle's algorithm could hold back the short tail of a frame until earlier data
    // is acknowledged.
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (want) (void)wevi_bench::use_tcp_congestion(s, want);  // refused: `used` says so
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return;
    }
    // Read back from the socket, so the output names what really ran, even when the wanted one was
    // refused.
    used = wevi_bench::tcp_congestion(s);
    std::vector<std::uint8_t> msg(kFrameBytes + 4);
    const auto start = Clock::now();
    for (std::uint32_t n = 0; n < kFrames; ++n) {
      std::this_thread::sleep_until(start + kInterval * n);
      uf::put_u32(msg.data(), static_cast<std::uint32_t>(kFrameBytes));
      const auto f = frame_of(n + 1);
      std::memcpy(msg.data() + 4, f.data(), f.size());
      // Stamped after the frame is built and before the first send, so time blocked on a full
      // socket buffer counts towards its latency.
      sent[n] = Clock::now();
      std::size_t off = 0;
      while (off < msg.size()) {
        const ssize_t w = ::send(s, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    }
    ::shutdown(s, SHUT_WR);
    // The receiver must be finished before latency_ms reads done.
    receiver.join();
    ::close(s);
  });
  return latency_ms(sent, done);
}

void lossy_link_comparison() {
  const std::string why = wevi_test::netns::unavailable_reason();
  if (!why.empty()) {
    std::printf("frame_p99_vs_tcp_lossy: skipped (%s)\n", why.c_str());
    return;
  }
  // Both transports use this one link, one after the other, so they never compete for it.
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01, .seed = 7});
  if (!link.ok()) {
    std::printf("frame_p99_vs_tcp_lossy: skipped (%s)\n", link.error().c_str());
    return;
  }
  const auto ours = udp_latency(link);
  std::string congestion;
  const auto tcp = tcp_latency(link, nullptr, congestion);
  if (!ours || !tcp) {
    std::printf("frame_p99_vs_tcp_lossy: a side did not run\n");
    return;
  }
  std::printf("send-to-complete over 20 ms RTT, 1%% loss each way (p50 / p90 / p99):\n");
  std::printf("  fast path %.1f / %.1f / %.1f ms\n  TCP       %.1f / %.1f / %.1f ms (%s, the namespace's default)\n",
              ours->p50, ours->p90, ours->p99, tcp->p50, tcp->p90, tcp->p99, congestion.c_str());
  if (congestion != "cubic") {
    std::string used;
    // The check on used drops the reference line when CUBIC was refused and another algorithm ran
    // in its place.
    if (const auto cubic = tcp_latency(link, "cubic", used); cubic && used == "cubic")
      std::printf("  for reference, TCP %.1f / %.1f / %.1f ms (cubic)\n", cubic->p50, cubic->p90, cubic->p99);
  }
  // Above 1 the fast path is quicker: 90 ms for TCP over 60 ms for ours would print 1.50.
  std::printf("ratio frame_p99_vs_tcp_lossy %.2f\n", tcp->p99 / ours->p99);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("seal_open_1164/ours", seal_open_ours);
  benchmark::RegisterBenchmark("seal_open_1164/evp", seal_open_evp);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  lossy_link_comparison();
  // EVP is named first because its time is the numerator, so a value above 1 means our seal and
  // open take less time.
  rec.print_ratio("seal_1164_vs_evp", "seal_open_1164/evp", "seal_open_1164/ours", 3);
  return 0;
}
