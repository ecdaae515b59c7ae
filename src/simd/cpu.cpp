#include "simd/cpu.h"

#include <cstdlib>
#include <cstring>

namespace vantri {

namespace {
bool s_forced = false;
Isa s_forced_isa = Isa::portable;

// The path the process starts with, read once so that every image of a run
// takes the same one.
struct StartupChoice {
    Isa isa;
    bool from_environment;
};

const StartupChoice& startup_choice() {
    static const StartupChoice choice = [] {
        StartupChoice c;
        c.isa = testing::isa_for_setting(getenv("VANTRI_FORCE_ISA"), cpu_has_avx2(),
                                         &c.from_environment);
        return c;
    }();
    return choice;
}
}  // namespace

bool cpu_has_avx2() {
    // libgcc's detection also checks that the OS saves the YMM registers.
    // BMI2 came with AVX2 (Haswell, Excavator) and the JPEG decoder's
    // entropy decoding on the AVX2 path uses it; only a virtual machine
    // that hides it would lack it, and there the portable path runs.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}

Isa active_isa() {
    if (s_forced) return s_forced_isa;
    return startup_choice().isa;
}

namespace testing {
bool force_isa(Isa isa) {
    if (isa == Isa::avx2 && !cpu_has_avx2()) return false;
    s_forced = true;
    s_forced_isa = isa;
    return true;
}
void clear_forced_isa() { s_forced = false; }

bool isa_from_environment(Isa* isa) {
    const StartupChoice& choice = startup_choice();
    if (choice.from_environment) *isa = choice.isa;
    return choice.from_environment;
}

Isa isa_for_setting(const char* setting, bool has_avx2, bool* from_setting) {
    // An unknown value, or "avx2" where the processor lacks it, falls back to
    // detection instead of failing: a library has no one to tell, and a
    // wrong setting must not stop a program that runs correctly without it.
    *from_setting = true;
    if (setting && strcmp(setting, "portable") == 0) return Isa::portable;
    if (setting && strcmp(setting, "avx2") == 0 && has_avx2) return Isa::avx2;
    *from_setting = false;
    return has_avx2 ? Isa::avx2 : Isa::portable;
}
}  // namespace testing

}  // namespace vantri
