#pragma once
// Hot loops that are built twice, for AVX2 and for the plain x86-64 baseline, with the processor
// picking one at run time.
//
// Never with FMA: a fused multiply-add rounds once where the baseline rounds twice, and the
// results must be the same to the bit on every processor. The files that use these are built with
// -ffp-contract=off as well, so that no multiply and add is ever fused behind the code's back.

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
// A function built for AVX2 and for the baseline, the one to run chosen when the program loads
// (not in sanitizer builds: that choice happens before a sanitizer's runtime is up).
#define KORVANE_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
// A function that uses AVX2 intrinsics; call it only where cpuHasAvx2() holds.
#define KORVANE_AVX2_TARGET __attribute__((target("avx2")))
#define KORVANE_HAVE_AVX2_PATH 1
#else
#define KORVANE_AVX2_CLONES
#define KORVANE_AVX2_TARGET
#define KORVANE_HAVE_AVX2_PATH 0
#endif

namespace korvane::audio {

// Whether this processor, and the system's saving of its registers, runs AVX2 code. Asked once.
inline bool cpuHasAvx2() {
#if KORVANE_HAVE_AVX2_PATH
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace korvane::audio
