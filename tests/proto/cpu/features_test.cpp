#include <gtest/gtest.h>

#include "proto/cpu/features.hpp"

// The compiler's probe is the reference: the same answers on this machine, asked twice.
TEST(CpuFeatures, AnswerAsTheCompilersProbeDoes) {
  __builtin_cpu_init();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(wevi_proto::cpu::has_avx2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(wevi_proto::cpu::has_pclmul(), __builtin_cpu_supports("pclmul") != 0);
  }
}
