#include "proto/cpu/features.hpp"

#include <cpuid.h>

namespace wevi_proto::cpu {

namespace {

struct Features {
  bool avx2 = false;
  bool pclmul = false;
};

Features read_features() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.pclmul = (c & bit_PCLMUL) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return f;
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 0x6) != 0x6) return f;  // the system saves XMM and YMM state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) f.avx2 = (b & bit_AVX2) != 0;
  return f;
}

const Features& features() {
  static const Features f = read_features();
  return f;
}

}  // namespace

bool has_avx2() { return features().avx2; }
bool has_pclmul() { return features().pclmul; }

}  // namespace wevi_proto::cpu
