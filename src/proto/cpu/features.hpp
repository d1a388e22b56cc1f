#pragma once
// What the processor offers the vector kernels, read at the first question and kept. A
// start that scans no long text and converts no frame asks nothing: the compiler's own
// probe (`__builtin_cpu_supports`) runs its CPUID sequence in every process at start-up,
// each CPUID a trap to the hypervisor in a virtual machine.

namespace wevi_proto::cpu {

// AVX2, with the system saving the vector registers it needs (XMM and YMM).
bool has_avx2();
// Carry-less multiplication (PCLMULQDQ).
bool has_pclmul();

}  // namespace wevi_proto::cpu
