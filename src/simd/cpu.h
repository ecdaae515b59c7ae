// Run-time choice of instruction set. The library is built for baseline
// x86-64; hot loops also have an AVX2 version, chosen here when the processor
// and the operating system support it. Both versions do the same
// single-precision operations on each pixel in the same order, so they give
// identical bytes: the choice changes speed, never results.
#ifndef VANTRI_CPU_H
#define VANTRI_CPU_H

namespace vantri {

enum class Isa { portable, avx2 };

// The instruction set the filters use now: the one forced by the tests, else
// the one VANTRI_FORCE_ISA=portable|avx2 names where this processor can run
// it, else the best this processor has. The environment is read once, on
// the first call.
Isa active_isa();

// True when this processor can run the AVX2 paths: AVX2 and BMI2.
bool cpu_has_avx2();

namespace testing {
// Makes active_isa() return `isa` until clear_forced_isa(); the tests use it
// to run every path. Forcing AVX2 on a processor without it is refused
// (returns false).
bool force_isa(Isa isa);
void clear_forced_isa();
// Whether VANTRI_FORCE_ISA chose the start-up path; if so, *isa is that
// path. Tests that loop over the paths themselves then run only that one,
// since the suite is run once per path.
bool isa_from_environment(Isa* isa);
// The start-up choice for a VANTRI_FORCE_ISA value (NULL: unset) on a
// processor with or without AVX2; *from_setting tells whether the value
// decided it or detection did.
Isa isa_for_setting(const char* setting, bool has_avx2, bool* from_setting);
}  // namespace testing

// The instance of a function for the instruction set in use. Every loop
// with an AVX2 version has a pair `name_portable` / `name_avx2` of the same
// type, and callers take the one to run through this, once per image:
//     const auto row_fn = for_active_isa(blur_row_portable, blur_row_avx2);
template <class Fn>
inline Fn* for_active_isa(Fn* portable, Fn* avx2) {
    return active_isa() == Isa::avx2 ? avx2 : portable;
}

}  // namespace vantri

// Marks a function to be compiled for AVX2 (without FMA: contraction is
// forbidden anyway, and FMA would change results).
#define VANTRI_TARGET_AVX2 __attribute__((target("avx2")))

// A helper of a loop body that must be compiled into each function that
// calls it, with that function's instruction set: called out of line, an
// AVX2 body would run baseline code, and a 32-byte vector passed by value
// would cross a function compiled without AVX. (A lambda takes the
// attribute alone: __attribute__((always_inline)).)
#define VANTRI_INLINE inline __attribute__((always_inline))

#endif
