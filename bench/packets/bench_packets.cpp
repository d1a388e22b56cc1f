// Binary packet codecs against memcpy of the same bytes: encoding and
// decoding one 1 MiB video frame packet, and a stream of small input
// packets. Decoding a frame returns a view, so it should not depend on the
// payload size at all; encoding should stay near one copy of the frame.
// Ends with "ratio encode_vs_memcpy <x>", "ratio decode_1m_vs_memcpy <x>"
// and "ratio input_stream_vs_memcpy <x>" (memcpy time over ours; above 1
// means ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proto/wire/input_packet.hpp"
#include "proto/wire/video_packet.hpp"
#include "support/ratio_recorder.hpp"

namespace {

using namespace wevi_proto::wire;

constexpr std::size_t kFrameBytes = 1 << 20;

const Bytes& frame_payload() {
  static const Bytes p = [] {
    Bytes b(kFrameBytes);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return b;
  }();
  return p;
}

VideoFrameHeader frame_header() {
  VideoFrameHeader h;
  h.codec = VideoFrameCodec::H264AnnexB;
  h.keyframe = true;
  h.width = 1920;
  h.height = 1080;
  h.seq = 42;
  return h;
}

void encode_ours(benchmark::State& state) {
  const VideoFrameHeader h = frame_header();
  for (auto _ : state) {
    Bytes packet = h.encode_with_payload(frame_payload());
    benchmark::DoNotOptimize(packet.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

// The peer: the same bytes copied once into a buffer that already exists.
void encode_memcpy(benchmark::State& state) {
  Bytes out(kVideoHeaderBytes + kFrameBytes);
  for (auto _ : state) {
    std::memcpy(out.data() + kVideoHeaderBytes, frame_payload().data(), kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void decode_ours(benchmark::State& state) {
  const Bytes packet = frame_header().encode_with_payload(frame_payload());
  for (auto _ : state) {
    auto frame = VideoFrameHeader::decode_packet(packet);
    benchmark::DoNotOptimize(frame->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void decode_memcpy(benchmark::State& state) {
  const Bytes packet = frame_header().encode_with_payload(frame_payload());
  Bytes out(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(out.data(), packet.data() + kVideoHeaderBytes, kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

// A controller's input burst: pointer moves, key presses, two-finger touches.
std::vector<WrpInputPacket> input_stream() {
  std::vector<WrpInputPacket> out;
  for (int i = 0; i < 256; ++i) {
    out.emplace_back(WrpInputPacket::Pointer{false, 1, i * 200, 65535 - i * 200});
    out.emplace_back(WrpInputPacket::HidKey{static_cast<std::uint16_t>(4 + i % 26), i % 2 == 0, 0x02, 0});
    out.emplace_back(
        WrpInputPacket::Multitouch{{{.slot = 0, .tracking_id = 0, .x = 100u + i, .y = 200, .pressure = 1000},
                                    {.slot = 1, .tracking_id = 1, .x = 300, .y = 400u + i, .pressure = 1000}},
                                   true});
  }
  return out;
}

// Encodes and decodes every packet of the burst.
void input_stream_ours(benchmark::State& state) {
  const auto packets = input_stream();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& p : packets) {
      const Bytes wire = p.encode();
      auto back = WrpInputPacket::decode(wire);
      benchmark::DoNotOptimize(back);
      bytes += static_cast<std::int64_t>(wire.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

// The peer: each packet's bytes copied out and in again.
void input_stream_memcpy(benchmark::State& state) {
  std::vector<Bytes> wires;
  for (const auto& p : input_stream()) wires.push_back(p.encode());
  std::uint8_t a[64], b[64];
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const Bytes& w : wires) {
      std::memcpy(a, w.data(), w.size());
      benchmark::ClobberMemory();
      std::memcpy(b, a, w.size());
      benchmark::DoNotOptimize(b);
      bytes += static_cast<std::int64_t>(w.size());
    }
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(encode_ours)->Name("encode_1m/ours");
BENCHMARK(encode_memcpy)->Name("encode_1m/memcpy");
BENCHMARK(decode_ours)->Name("decode_1m/ours");
BENCHMARK(decode_memcpy)->Name("decode_1m/memcpy");
BENCHMARK(input_stream_ours)->Name("input_stream/ours");
BENCHMARK(input_stream_memcpy)->Name("input_stream/memcpy");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  rec.print_ratio("encode_vs_memcpy", "encode_1m/memcpy", "encode_1m/ours", 3);
  rec.print_ratio("decode_1m_vs_memcpy", "decode_1m/memcpy", "decode_1m/ours", 3);
  rec.print_ratio("input_stream_vs_memcpy", "input_stream/memcpy", "input_stream/ours", 3);
  return 0;
}
