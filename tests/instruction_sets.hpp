// The instruction-set variants of a kernel that this machine runs, for the
// tests that hold every variant to the same bits.
#pragma once

namespace testing_support {

// Calls visit(name, variant) for the baseline variant, then the AVX2 and the
// AVX-512 ones where the processor has them.
template <class Kernel, class Visit>
void for_each_variant_here(Kernel baseline, Kernel avx2, Kernel avx512, const Visit& visit) {
  __builtin_cpu_init();
  visit("baseline", baseline);
  if (__builtin_cpu_supports("avx2")) visit("avx2", avx2);
  if (__builtin_cpu_supports("avx512f")) visit("avx512", avx512);
}

}  // namespace testing_support
