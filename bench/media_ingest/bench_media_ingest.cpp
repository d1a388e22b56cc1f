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
#include <vector>

#include "proto/wire/video_packet.hpp"
#include "support/frames.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/client/client.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

namespace cl = wevi_zivara::client;
using cl::Bytes;

constexpr std::uint32_t kW = wevi_bench::kFrameWidth, kH = wevi_bench::kFrameHeight;

// The zlib streams of both frames and their video frame packets.
struct Streams {
  std::vector<Bytes> zlib;
  std::vector<Bytes> packets;
};

const Streams& streams() {
  static const Streams s = [] {
    Streams out;
    std::uint32_t seq = 0;
    for (const Bytes& f : {wevi_bench::desktop_frame(), wevi_bench::photo_frame()}) {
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
