// The controller's still-frame ingest against a named peer on the same
// streams: two 1920x1080 ZlibRgba frames (a desktop-like one with flat panes
// and text-like strokes, a noisy photo-like one), zlib streams made by the
// host's encoder.
//   ingest_still_1080p_vs_zlib   ingest_inbound_video_packet (header, receive
//                                statistics, inflation, store, acknowledgement)
//                                against zlib's uncompress of the same streams
//                                into a ready buffer
// The "ratio" line is the peer's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <random>
#include <vector>

#include "proto/wire/video_packet.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/client/client.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

namespace cl = wevi_zivara::client;
using cl::Bytes;

constexpr std::uint32_t kW = 1920, kH = 1080;

Bytes desktop_frame() {
  Bytes px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      std::uint8_t r = 236, g = 238, b = 241;
      if (y < 32 || y > kH - 48) r = 40, g = 44, b = 52;
      if (x > 300 && x < 1500 && y > 120 && y < 900) r = g = b = 255;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  for (std::uint32_t line = 140; line < 880; line += 18)
    for (std::uint32_t x = 320; x < 1480;) {
      const std::uint32_t word = 20 + rng() % 60;
      for (std::uint32_t dy = 0; dy < 11; ++dy)
        for (std::uint32_t dx = 0; dx < word && x + dx < 1480; ++dx)
          if ((rng() & 3) == 0) {
            std::uint8_t* p = px.data() + (std::size_t{line + dy} * kW + x + dx) * 4;
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>(20 + rng() % 60);
          }
      x += word + 8;
    }
  return px;
}

Bytes noisy_frame() {
  Bytes px(std::size_t{kW} * kH * 4);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * kW + x) * 4;
      const int n = static_cast<int>(rng() % 24) - 12;
      p[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / kW) + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / kH) + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(128 + n * 3, 0, 255));
      p[3] = 255;
    }
  return px;
}

// The zlib streams of both frames and their video frame packets.
struct Streams {
  std::vector<Bytes> zlib;
  std::vector<Bytes> packets;
};

const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    std::uint32_t seq = 0;
    for (const Bytes& f : {desktop_frame(), noisy_frame()}) {
      out.zlib.push_back(wevi_zivara::server::compress_rgba_fast(f));
      wevi_proto::wire::VideoFrameHeader h;
      h.codec = wevi_proto::wire::VideoFrameCodec::ZlibRgba;
      h.keyframe = true;
      h.width = kW;
      h.height = kH;
      h.seq = ++seq;
      out.packets.push_back(h.encode_with_payload(out.zlib.back()));
    }
    return out;
  }();
  return s;
}

void ingest_ours(benchmark::State& state) {
  asio::io_context io;
  auto [ptx, packets] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
  auto [rtx, requests] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(io.get_executor());
  auto [stx, srx] = wevi_zivara::rt::make_watch<bool>(false);
  cl::WrpZivaraClient client(cl::ClientIdentity{}, {}, std::move(ptx), std::move(rtx), std::move(stx));
  const auto& s = streams();
  for (auto _ : state) {
    for (const Bytes& p : s.packets) cl::ingest_inbound_video_packet(client, p);
    while (packets.try_pop()) {
    }
  }
  if (!client.frame_store->latest()) state.SkipWithError("no frame stored");
}

void ingest_zlib(benchmark::State& state) {
  const auto& s = streams();
  Bytes out(std::size_t{kW} * kH * 4);
  for (auto _ : state)
    for (const Bytes& z : s.zlib) {
      uLongf n = out.size();
      if (uncompress(out.data(), &n, z.data(), z.size()) != Z_OK || n != out.size()) state.SkipWithError("zlib");
      benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("ingest/ours", ingest_ours)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ingest/zlib", ingest_zlib)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  rec.print_ratio("ingest_still_1080p_vs_zlib", "ingest/zlib", "ingest/ours");
  return 0;
}
