// The idempotency argument digest against the literal way with nlohmann: a canonical
// copy without "idem_key", its compact text, then OpenSSL's SHA-256. A 217-byte argument
// object of a command call and a 266 KB one of a text write (256 KiB of "content" in
// lines). SHA-256 alone over the large text is shown as the floor.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>

#include "support/mcp_literal_digest.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/mcp_core/idem.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;

json small_args() {
  return json::parse(R"({"host_id":"host-7f3a9c","target_id":"display-0","command":"ls","args":["-la","/var/log"],)"
                     R"("cwd":"/home/user","timeout_ms":30000,"max_output_bytes":65536,"env":{"LANG":"C.UTF-8"},)"
                     R"("idem_key":"wevi_exec_command:4b1d1ab"})");
}

json large_args() {
  std::string content;
  for (int line = 0; content.size() < 256 * 1024; ++line)
    content += "line " + std::to_string(line) + ": the quick brown fox jumps over the lazy dog\n";
  content.resize(256 * 1024);
  return json{{"host_id", "host-7f3a9c"},
              {"path", "/home/user/notes/big.txt"},
              {"content", content},
              {"idem_key", "wevi_fs_write_text:9e2c"}};
}

void ours(benchmark::State& state, const char* tool, const json& args) {
  for (auto _ : state) benchmark::DoNotOptimize(mc::compute_canonical_args_digest(tool, args));
}

void literal(benchmark::State& state, const char* tool, const json& args) {
  for (auto _ : state) benchmark::DoNotOptimize(wevi_test::literal_args_digest(tool, args));
}

void sha_only(benchmark::State& state, const std::string& text) {
  mc::ArgsDigest d{};
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const json small = small_args();
  const json large = large_args();
  const std::string large_text = large.dump();
  std::printf("small arguments %zu bytes, large arguments %zu bytes\n", small.dump().size(), large_text.size());
  if (mc::compute_canonical_args_digest("wevi_exec_command", small) !=
          wevi_test::literal_args_digest("wevi_exec_command", small) ||
      mc::compute_canonical_args_digest("wevi_fs_write_text", large) !=
          wevi_test::literal_args_digest("wevi_fs_write_text", large)) {
    std::printf("digests differ\n");
    return 1;
  }
  benchmark::RegisterBenchmark("args_digest/small", ours, "wevi_exec_command", small);
  benchmark::RegisterBenchmark("nlohmann_literal/small", literal, "wevi_exec_command", small);
  benchmark::RegisterBenchmark("args_digest/256k", ours, "wevi_fs_write_text", large);
  benchmark::RegisterBenchmark("nlohmann_literal/256k", literal, "wevi_fs_write_text", large);
  benchmark::RegisterBenchmark("sha256_only/256k", sha_only, large_text);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("args_digest_small_vs_nlohmann", "nlohmann_literal/small", "args_digest/small");
  rec.print_ratio("args_digest_256k_vs_nlohmann", "nlohmann_literal/256k", "args_digest/256k");
  return 0;
}
