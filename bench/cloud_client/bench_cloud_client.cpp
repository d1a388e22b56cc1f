// The cloud client on the test cloud (127.0.0.1):
// - a warm GET of a 1,000-node mesh listing read into records (CloudClient::list_nodes:
//   the resilient sender, the multi interface on its thread, the typed reader), against
//   one reused libcurl easy handle and nlohmann::json::parse of the same reply;
// - the public address from the cache (cached_whoami_nonblocking) from 8 threads, against
//   a std::shared_mutex read and a string copy.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mesh_nodes.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace {

using namespace wevi_zivara::cloud;

constexpr int kNodes = 1000;

std::string listing() { return wevi_proto::json::write_text(wevi_bench::synthetic_mesh_nodes(kNodes)); }

struct Cloud {
  wevi_test::CloudFixture fixture;
  std::string body = listing();
  std::string url() const { return fixture.base_url() + "/v1/mesh/nodes"; }
};

Cloud& cloud() {
  static Cloud* c = [] {
    auto* made = new Cloud;
    // Nobody reads the request log here: the fixture would stop once its output pipe is full.
    if (made->fixture.started() && made->fixture.script({{"cmd", "log"}, {"requests", false}}))
      made->fixture.reply("/v1/mesh/nodes", {{"body", made->body}});
    return made;
  }();
  return *c;
}

void ours(benchmark::State& state) {
  auto& c = cloud();
  CloudClient client(c.fixture.base_url(), shared_http_client(), direct_http_client());
  asio::io_context io;
  for (auto _ : state) {
    auto f = asio::co_spawn(io, client.list_nodes("bench-token"), asio::use_future);
    io.restart();
    io.run();
    auto nodes = f.get();
    if (!nodes || nodes->size() != kNodes) {
      state.SkipWithError(nodes ? "short listing" : nodes.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(nodes);
  }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void libcurl_nlohmann(benchmark::State& state) {
  auto& c = cloud();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  std::string body;
  const std::string url = c.url();
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    long status = 0;
    if (curl_easy_perform(easy.get()) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    auto parsed = nlohmann::json::parse(body);
    if (parsed.size() != kNodes) {
      state.SkipWithError("listing failed");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  curl_slist_free_all(headers);
}

// The cache filled once for the client the threads share.
CloudClient& peeking_client() {
  static CloudClient* c = [] {
    auto* made = new CloudClient(cloud().fixture.base_url(), shared_http_client(), direct_http_client());
    asio::io_context io;
    auto f = asio::co_spawn(io, made->whoami(), asio::use_future);
    io.run();
    (void)f.get();
    return made;
  }();
  return *c;
}

void whoami_peek(benchmark::State& state) {
  const CloudClient& c = peeking_client();
  for (auto _ : state) {
    auto address = c.cached_whoami_nonblocking();
    if (!address) {
      state.SkipWithError("nothing cached");
      break;
    }
    benchmark::DoNotOptimize(address);
  }
}

std::shared_mutex g_lock;
std::string g_address = "127.0.0.1";

void shared_mutex_copy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy;
    {
      std::shared_lock lock(g_lock);
      copy = g_address;
    }
    benchmark::DoNotOptimize(copy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!cloud().fixture.started()) {
    std::fprintf(stderr, "the cloud fixture did not start\n");
    return 1;
  }
  std::printf("listing of %d nodes: %zu bytes\n", kNodes, cloud().body.size());
  (void)peeking_client();
  benchmark::RegisterBenchmark("mesh_listing/ours", ours)->UseRealTime();
  benchmark::RegisterBenchmark("mesh_listing/libcurl_nlohmann", libcurl_nlohmann)->UseRealTime();
  benchmark::RegisterBenchmark("whoami_peek/ours", whoami_peek)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("whoami_peek/shared_mutex", shared_mutex_copy)->Threads(8)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("mesh_listing_vs_libcurl_nlohmann", "mesh_listing/libcurl_nlohmann/real_time",
                  "mesh_listing/ours/real_time");
  rec.print_ratio("whoami_peek_vs_shared_mutex", "whoami_peek/shared_mutex/real_time/threads:8",
                  "whoami_peek/ours/real_time/threads:8");
  return 0;
}
