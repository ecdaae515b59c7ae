#include "cpu.h"

namespace vantri {

namespace {
bool s_forced = false;
Isa s_forced_isa = Isa::portable;
}  // namespace

bool cpu_has_avx2() {
    // libgcc's detection also checks that the OS saves the YMM registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

Isa active_isa() {
    if (s_forced) return s_forced_isa;
    static const Isa detected = cpu_has_avx2() ? Isa::avx2 : Isa::portable;
    return detected;
}

namespace testing {
bool force_isa(Isa isa) {
    if (isa == Isa::avx2 && !cpu_has_avx2()) return false;
    s_forced = true;
    s_forced_isa = isa;
    return true;
}
void clear_forced_isa() { s_forced = false; }
}  // namespace testing

}  // namespace vantri
