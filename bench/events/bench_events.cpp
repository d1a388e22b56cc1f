// A "download_chunk" reply carrying 2 MiB of file data: our reader against
// nlohmann::json::parse of the same text, our reply-form writer against
// nlohmann's dump of the same message, and the reply form against the
// event form.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/event/message.hpp"
#include "support/ratio_recorder.hpp"

namespace {

wevi_proto::WrpRpcMessage chunk_message() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(11);
  std::string data((2'097'152 + 2) / 3 * 4, 'A');
  for (auto& c : data) c = kAlphabet[rng() % 64];
  return wevi_proto::WrpRpcMessage{wevi_proto::WrpRpcMessage::DownloadChunk{"5b3f8a52-0c1e-4c2a-9d7e-1f2a3b4c5d6e",
                                                                            4'194'304, false, std::move(data)}};
}

void set_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void read_ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto m = wevi_proto::WrpRpcMessage::deserialize_json(text);
    if (!m) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  set_bytes(state, text.size());
}

void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state, text.size());
}

void write_reply(benchmark::State& state, const wevi_proto::WrpRpcMessage& m) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string text = wevi_proto::serialize_rpc_reply(m, 42);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, n);
}

void write_event(benchmark::State& state, const wevi_proto::WrpRpcMessage& m) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string text = wevi_proto::serialize_rpc_reply(m, std::nullopt);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, n);
}

void write_nlohmann(benchmark::State& state, const nlohmann::json& j) {
  std::size_t n = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  set_bytes(state, n);
}

}  // namespace

int main(int argc, char** argv) {
  const wevi_proto::WrpRpcMessage m = chunk_message();
  const std::string reply = wevi_proto::serialize_rpc_reply(m, 42);
  const nlohmann::json value = nlohmann::json::parse(reply);
  std::printf("reply text %zu bytes\n", reply.size());
  benchmark::RegisterBenchmark("read/ours", read_ours, reply);
  benchmark::RegisterBenchmark("read/nlohmann", read_nlohmann, reply);
  benchmark::RegisterBenchmark("write/reply", write_reply, m);
  benchmark::RegisterBenchmark("write/event", write_event, m);
  benchmark::RegisterBenchmark("write/nlohmann", write_nlohmann, value);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("read_vs_nlohmann", "read/nlohmann", "read/ours");
  rec.print_ratio("reply_write_vs_nlohmann", "write/nlohmann", "write/reply");
  rec.print_ratio("reply_vs_event_write", "write/event", "write/reply");
  return 0;
}
