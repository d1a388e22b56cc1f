// The nesting check of raw MCP messages over a 512 KiB request whose one long string is
// full of escaped quotes, against memchr of a byte the message does not hold (the speed
// of one plain pass over the same bytes).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "support/ratio_recorder.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace {

// A `tools/call` writing text of lines with quoted words, as large as a message may be.
std::string large_message() {
  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"wevi_fs_write_text",)"
                           R"("arguments":{"path":"/tmp/a.txt","content":")";
  const std::string tail = R"("}}})";
  std::string body;
  const std::string line = R"(say \"hello\" to [the] {world} and \\ back\n)";
  while (head.size() + body.size() + line.size() + tail.size() <= 512 * 1024) body += line;
  return head + body + tail;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string message = large_message();
  if (wevi_zivara::mcp_core::check_json_depth(message) || std::memchr(message.data(), '\x01', message.size())) {
    std::printf("the message is not what the benchmark needs\n");
    return 1;
  }
  std::printf("message %zu bytes\n", message.size());
  benchmark::RegisterBenchmark("check_json_depth/512k", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(wevi_zivara::mcp_core::check_json_depth(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  });
  benchmark::RegisterBenchmark("memchr_absent/512k", [&](benchmark::State& state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(message.data());
      benchmark::DoNotOptimize(std::memchr(message.data(), '\x01', message.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  });
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("depth_scan_512k_vs_memchr", "memchr_absent/512k", "check_json_depth/512k");
  return 0;
}
