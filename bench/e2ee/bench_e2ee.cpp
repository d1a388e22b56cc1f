// Sealing and opening session records against raw EVP ChaCha20-Poly1305 on the same
// buffers, in the same run. Also counts heap allocations (ours and OpenSSL's) per sealed
// record after warm-up. Ends with "ratio seal_16k_vs_evp <x>" and "ratio open_16k_vs_evp
// <x>": our throughput over raw EVP's (x > 1 means ours is faster).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "support/ratio_recorder.hpp"
#include "zivara/e2ee/half_cipher.hpp"

using namespace wevi_zivara::e2ee;

namespace {

std::atomic<long> g_allocations{0};

void* counted_malloc(std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void counted_free(void* p, const char*, int) { std::free(p); }

constexpr std::array<std::uint8_t, 32> kKey = {7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

Bytes payload(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}

// The peer: one EVP context keyed once, nonce and associated data set per record, exactly
// the work a sealed record needs, into a preallocated buffer.
struct RawEvp {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  explicit RawEvp(int enc) { EVP_CipherInit_ex2(ctx, cipher, kKey.data(), nullptr, enc, nullptr); }
  ~RawEvp() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  bool run(int enc, std::uint64_t seq, const std::uint8_t* aad, const std::uint8_t* in, std::size_t n,
           std::uint8_t* out, std::uint8_t* tag) {
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, &seq, 8);
    int len = 0;
    std::uint8_t tail[16];
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce, enc, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, nullptr, &len, aad, 10) != 1 ||
        EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) {
      return false;
    }
    if (enc)
      return EVP_CipherFinal_ex(ctx, tail, &len) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 && EVP_CipherFinal_ex(ctx, tail, &len) == 1;
  }
};

std::map<std::string, long> g_allocs_per_record;

}  // namespace

// Every C++ heap allocation of the process is counted as well.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void seal_ours(benchmark::State& state) {
  const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
  auto cipher = *WrpE2eeHalfCipher::from_raw_key(kKey);
  Bytes out;
  for (int i = 0; i < 4; ++i) (void)cipher.seal_into(2, plain, out);  // warm-up grows the buffer
  const long before = g_allocations.load();
  std::int64_t records = 0;
  for (auto _ : state) {
    if (!cipher.seal_into(2, plain, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
    ++records;
  }
  g_allocs_per_record[std::to_string(state.range(0))] =
      (g_allocations.load() - before) / std::max<std::int64_t>(records, 1);
  state.counters["allocs_per_record"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(std::max<std::int64_t>(records, 1));
  state.SetBytesProcessed(records * state.range(0));
}

void seal_evp(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const Bytes plain = payload(n);
  Bytes out(n + kRecordOverhead);
  RawEvp evp(1);
  std::uint64_t seq = 0;
  for (auto _ : state) {
    out[0] = 0x7F;
    std::memcpy(out.data() + 1, &seq, 8);
    out[9] = 2;
    if (!evp.run(1, seq, out.data(), plain.data(), n, out.data() + 10, out.data() + 10 + n)) {
      state.SkipWithError("EVP seal failed");
    }
    ++seq;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void open_ours(benchmark::State& state) {
  const Bytes plain = payload(static_cast<std::size_t>(state.range(0)));
  auto sealer = *WrpE2eeHalfCipher::from_raw_key(kKey);
  const Bytes record = *sealer.seal(2, plain);
  auto opener = *WrpE2eeHalfCipher::from_raw_key(kKey);
  for (auto _ : state) {
    opener.set_sequence(0);
    auto opened = opener.open(record);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->plaintext.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void open_evp(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  auto sealer = *WrpE2eeHalfCipher::from_raw_key(kKey);
  Bytes record = *sealer.seal(2, payload(n));
  Bytes out(n);
  RawEvp evp(0);
  for (auto _ : state) {
    if (!evp.run(0, 0, record.data(), record.data() + 10, n, out.data(), record.data() + 10 + n)) {
      state.SkipWithError("EVP open failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

const std::vector<std::int64_t> kSizes = {64, 16 << 10, 1 << 20, 8 << 20};

}  // namespace

int main(int argc, char** argv) {
  CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free);
  for (auto size : kSizes) {
    benchmark::RegisterBenchmark("seal/ours", seal_ours)->Arg(size);
    benchmark::RegisterBenchmark("seal/evp", seal_evp)->Arg(size);
    benchmark::RegisterBenchmark("open/ours", open_ours)->Arg(size);
    benchmark::RegisterBenchmark("open/evp", open_evp)->Arg(size);
  }
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  // Equal bytes per iteration: the time ratio is the throughput ratio.
  const auto ratio = [&](const std::string& op, std::int64_t size) {
    const std::string suffix = "/" + std::to_string(size);
    return rec.ratio(op + "/evp" + suffix, op + "/ours" + suffix).value_or(0.0);
  };
  for (auto size : kSizes) {
    std::printf("seal %lld B: %.3fx raw EVP, open: %.3fx, heap allocations per sealed record after warm-up: %ld\n",
                static_cast<long long>(size), ratio("seal", size), ratio("open", size),
                g_allocs_per_record[std::to_string(size)]);
  }
  rec.print_ratio("seal_16k_vs_evp", "seal/evp/16384", "seal/ours/16384", 3);
  rec.print_ratio("open_16k_vs_evp", "open/evp/16384", "open/ours/16384", 3);
  return 0;
}
