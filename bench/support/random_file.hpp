// Large files of random bytes for the transfer benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace wevi_bench {

// `size` bytes of a fixed pseudo-random sequence.
inline void write_random_file(const std::filesystem::path& p, std::uint64_t size) {
  std::mt19937_64 rng(2026);
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// A new first word per run, so that no upload is a dedup hit of an earlier one.
inline void mark_run(const std::filesystem::path& p, std::uint64_t run) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.write(reinterpret_cast<const char*>(&run), sizeof run);
}

}  // namespace wevi_bench
