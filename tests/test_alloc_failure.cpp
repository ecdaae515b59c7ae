// Every allocation one call makes, made to fail in turn: the reader's buffer,
// the decoder's, the filter's and the encoder's. Each failure must end the
// call with 0 and the message of the stage that failed, leave an existing
// output file as it was, and free everything (the sanitizer build runs
// LeakSanitizer over these).
#include <gtest/gtest.h>
#include <vantri.h>

#include <functional>
#include <ostream>
#include <string>

#include "filters/filter_list.h"
#include "support.h"

namespace {

using vt::TempDir;

struct FilterCall {
    const char* name;
    std::function<int(const char*, const char*)> run;
};

const float kernel_weights[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};

// A valid parameter of each filter, by name; a filter of the list that takes
// one and has none here does not compile.
#define PARAMETER_pixelate 2
#define PARAMETER_blur 1.5f
#define PARAMETER_sharpen 1.0f
#define PARAMETER_kernel kernel_weights, 3
#define PARAMETER_vignette 0.5f
#define PARAMETER_denoise 5
#define PARAMETER_oil_paint 2
#define ARGUMENTS_NONE(name)
#define ARGUMENTS_INT(name) , PARAMETER_##name
#define ARGUMENTS_FLOAT(name) , PARAMETER_##name
#define ARGUMENTS_WEIGHTS(name) , PARAMETER_##name
#define FILTER_CALL(name, kind, parameter) \
    {#name, [](const char* i, const char* o) { return vantri_##name(i, o ARGUMENTS_##kind(name)); }},
const FilterCall filter_calls[] = {VANTRI_FILTERS(FILTER_CALL)};

// The stages of a call in the order they allocate; a failing allocation
// must be reported by the stage it belongs to, so the stages met while n
// rises never go backwards.
enum Stage { reading, decoding, filtering, writing, unexpected };

Stage stage_of(const std::string& message, const std::string& name, const std::string& in,
               const std::string& out) {
    const std::string prefix = name + ": ";
    if (message == prefix + "cannot read input file '" + in + "'") return reading;
    const std::string decode = prefix + "cannot decode '" + in + "' (";
    if (message.compare(0, decode.size(), decode) == 0 && message.back() == ')') return decoding;
    if (message.compare(0, prefix.size() + 24, prefix + "memory allocation failed") == 0)
        return filtering;
    if (message == prefix + "cannot write output file '" + out + "'") return writing;
    return unexpected;
}

void PrintTo(const FilterCall& call, std::ostream* os) { *os << call.name; }

class AllocationFailure : public ::testing::TestWithParam<FilterCall> {};

TEST_P(AllocationFailure, EveryAllocationOfACallCanFail) {
    const FilterCall& filter = GetParam();
    TempDir dir;
    const std::string in = dir.path("in.png");
    vt::write_png(in, vt::random_picture(9, 7, 3));
    const std::string kept = "an earlier output";

    for (const char* extension : {"png", "jpg", "bmp"}) {
        SCOPED_TRACE(extension);
        const std::string out = dir.path(std::string("out.") + extension);
        vt::write_bytes(out, kept);
        vantri::testing::fail_allocation(0);
        const int succeeded = filter.run(in.c_str(), out.c_str());
        const long count = vantri::testing::allocation_count();
        if (!succeeded && vt::last_error() == std::string(filter.name) + ": not implemented")
            GTEST_SKIP() << filter.name << " is not built yet";
        ASSERT_EQ(succeeded, 1) << vt::last_error();
        // At least the file buffer and the decoder's pixels.
        ASSERT_GE(count, 2);

        Stage previous = reading;
        for (long n = 1; n <= count; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
            vt::write_bytes(out, kept);
            vantri::testing::fail_allocation(n);
            const int result = filter.run(in.c_str(), out.c_str());
            vantri::testing::fail_allocation(0);
            EXPECT_EQ(result, 0);
            const Stage stage = stage_of(vt::last_error(), filter.name, in, out);
            EXPECT_NE(stage, unexpected) << vt::last_error();
            EXPECT_GE(stage, previous) << vt::last_error();
            if (n == 1) {
                EXPECT_EQ(stage, reading) << vt::last_error();
            }
            previous = stage;
            EXPECT_EQ(vt::read_bytes(out), kept);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, AllocationFailure, ::testing::ValuesIn(filter_calls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
