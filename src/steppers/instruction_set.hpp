// Picking the variant of a set of kernels compiled once per instruction set.
#pragma once

namespace dendrite {

// The widest of the three variants this machine runs.
template <class Kernels>
Kernels widest_variant(Kernels (*avx512)(), Kernels (*avx2)(), Kernels (*baseline)()) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return avx512();
  if (__builtin_cpu_supports("avx2")) return avx2();
#endif
  return baseline();
}

}  // namespace dendrite
