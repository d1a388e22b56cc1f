// Typed request reading against nlohmann::json::parse and simdjson's DOM
// parse of the same texts: a small "stop_target" and a 350 KB
// "upload_package_chunk" carrying a 256 KiB piece in base64. Also times the
// host's request-number pre-scan against the full read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "proto/request/request.hpp"
#include "support/ratio_recorder.hpp"

namespace {

std::string small_text() { return R"({"method":"stop_target","params":{"target_id":"display-0"},"req_id":42})"; }

std::string large_text() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string body((262144 + 2) / 3 * 4, 'A');
  for (auto& c : body) c = kAlphabet[rng() % 64];
  return wevi_proto::serialize_call(
      wevi_proto::WrpRpcRequest{wevi_proto::WrpRpcRequest::UploadPackageChunk{"upload-1", 262144, body}}, 43);
}

void typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = wevi_proto::WrpRpcRequest::deserialize_json(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void prescan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(wevi_proto::scan_request_id(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void simdjson_parse(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string small = small_text();
  const std::string large = large_text();
  std::printf("small text %zu bytes, large text %zu bytes\n", small.size(), large.size());
  benchmark::RegisterBenchmark("typed_read/small", typed, small);
  benchmark::RegisterBenchmark("nlohmann/small", nlohmann_parse, small);
  benchmark::RegisterBenchmark("simdjson/small", simdjson_parse, small);
  benchmark::RegisterBenchmark("typed_read/large", typed, large);
  benchmark::RegisterBenchmark("prescan/large", prescan, large);
  benchmark::RegisterBenchmark("nlohmann/large", nlohmann_parse, large);
  benchmark::RegisterBenchmark("simdjson/large", simdjson_parse, large);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("typed_read_vs_nlohmann", "nlohmann/large", "typed_read/large");
  rec.print_ratio("small_read_vs_nlohmann", "nlohmann/small", "typed_read/small");
  rec.print_ratio("typed_read_vs_simdjson", "simdjson/large", "typed_read/large");
  rec.print_ratio("prescan_vs_typed_read", "typed_read/large", "prescan/large");
  return 0;
}
