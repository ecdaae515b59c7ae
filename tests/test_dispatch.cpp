// The choice of instruction set: what VANTRI_FORCE_ISA may say and what the
// dispatcher makes of it, and that the process running these tests took the
// path its environment asked for (the suite runs once per path, and a run
// that silently took the other path would test one path twice).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "simd/cpu.h"

namespace {

using vantri::Isa;

const char* name(Isa isa) { return isa == Isa::avx2 ? "avx2" : "portable"; }

TEST(Dispatch, SettingChoosesOnlyAPathTheProcessorHas) {
    const struct {
        const char* setting;
        bool has_avx2;
        Isa isa;
        bool from_setting;
    } cases[] = {
        {nullptr, true, Isa::avx2, false},
        {nullptr, false, Isa::portable, false},
        {"portable", true, Isa::portable, true},
        {"portable", false, Isa::portable, true},
        {"avx2", true, Isa::avx2, true},
        // Never a path the processor cannot run.
        {"avx2", false, Isa::portable, false},
        // Anything else is ignored: detection decides.
        {"", true, Isa::avx2, false},
        {"sse2", true, Isa::avx2, false},
        {"AVX2", false, Isa::portable, false},
        {"Portable", true, Isa::avx2, false},
        {"portable ", true, Isa::avx2, false},
        {"avx", true, Isa::avx2, false},
    };
    for (const auto& c : cases) {
        bool from_setting = !c.from_setting;
        EXPECT_EQ(vantri::testing::isa_for_setting(c.setting, c.has_avx2, &from_setting), c.isa)
            << (c.setting ? c.setting : "(unset)") << " avx2 " << c.has_avx2;
        EXPECT_EQ(from_setting, c.from_setting) << (c.setting ? c.setting : "(unset)");
    }
}

TEST(Dispatch, ThisProcessTookThePathItsEnvironmentNames) {
    const char* setting = getenv("VANTRI_FORCE_ISA");
    const bool has_avx2 = vantri::cpu_has_avx2();
    bool from_setting = false;
    const Isa expected = vantri::testing::isa_for_setting(setting, has_avx2, &from_setting);
    vantri::testing::clear_forced_isa();
    EXPECT_EQ(name(vantri::active_isa()), std::string(name(expected)));
    Isa chosen = Isa::portable;
    ASSERT_EQ(vantri::testing::isa_from_environment(&chosen), from_setting);
    if (from_setting) {
        EXPECT_STREQ(name(chosen), setting);
    }

    // The tests' own forcing overrides the environment, and releasing it
    // returns to the environment's choice.
    const Isa other = expected == Isa::avx2 ? Isa::portable : Isa::avx2;
    if (vantri::testing::force_isa(other)) {
        EXPECT_EQ(vantri::active_isa(), other);
        vantri::testing::clear_forced_isa();
    }
    EXPECT_EQ(vantri::active_isa(), expected);
}

}  // namespace
