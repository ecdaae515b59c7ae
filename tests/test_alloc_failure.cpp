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

#include "support.h"

namespace {

using vt::TempDir;

struct FilterCall {
    const char* name;
    std::function<int(const char*, const char*)> run;
};

const float kernel_weights[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};

const FilterCall filter_calls[] = {
    {"pixelate", [](const char* i, const char* o) { return vantri_pixelate(i, o, 2); }},
    {"blur", [](const char* i, const char* o) { return vantri_blur(i, o, 1.5f); }},
    {"sharpen", [](const char* i, const char* o) { return vantri_sharpen(i, o, 1.0f); }},
    {"emboss", [](const char* i, const char* o) { return vantri_emboss(i, o); }},
    {"edge_detect", [](const char* i, const char* o) { return vantri_edge_detect(i, o); }},
    {"kernel", [](const char* i, const char* o) { return vantri_kernel(i, o, kernel_weights, 3); }},
    {"vignette", [](const char* i, const char* o) { return vantri_vignette(i, o, 0.5f); }},
    {"denoise", [](const char* i, const char* o) { return vantri_denoise(i, o, 5); }},
    {"oil_paint", [](const char* i, const char* o) { return vantri_oil_paint(i, o, 2); }},
};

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
