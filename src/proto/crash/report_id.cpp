/*
 * Builds report ids by hashing material that differs between calls: time and process id separate
 * processes, and a counter shared by all threads separates calls within one.
 */
#include "proto/crash/report_id.hpp"

#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "proto/cloud_util/digest.hpp"
#include "proto/crash/clock.hpp"

namespace wevi_proto::crash {

namespace {

template <class T>
void append_le(std::string& out, T v) {
  // Lowest byte first whatever the machine's byte order: a 32-bit 0x0102 becomes 02 01 00 00.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::atomic<std::uint64_t> g_sequence{0};

}  // namespace

std::string random_report_id() {
  std::string material;
  append_le(material, wall_clock_ms());
  append_le(material, static_cast<std::uint32_t>(::getpid()));
  timespec mono{};
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  // Relaxed order is enough, as only the counter's distinct values matter.
  material += fmt::format("{}.{:09}#{}", mono.tv_sec, mono.tv_nsec, g_sequence.fetch_add(1, std::memory_order_relaxed));
  // The hex digest's first 16 digits are the hex of its first 8 bytes.
  return "cr_" + cloud::sha256_hex_str(material).substr(0, 16);
}

}  // namespace wevi_proto::crash
