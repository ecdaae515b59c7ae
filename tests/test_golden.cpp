// Golden digests: the SHA-256 of what the library makes of the demo
// photograph, decoded, filtered with each filter and written by each encoder,
// on every instruction-set path. The other tests hold each fast path to a
// plain reference; these hold the bytes themselves, so a change that moves
// both a filter and its reference, or that moves any byte at all while code
// is reorganised, fails here with the filter, its parameters and the path.
//
// The digests were computed on Debian 12 (glibc's expf builds the blur and
// denoise weights; see the README). A change that is meant to alter an
// output updates its row here, and says why in the commit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "codec.h"
#include "filters/filters.h"
#include "output.h"
#include "sha256.h"
#include "support.h"

namespace {

using vt::Picture;

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the padding no longer fits the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Several whole blocks before the tail.
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vt::sha256(c.message), c.digest) << c.message.size() << " bytes";
    }
}

const Picture& photograph() {
    static const Picture photo = [] {
        Picture p;
        if (!vt::read_picture(std::string(VANTRI_TEST_IMAGES) + "/coffee_600x400.jpg", &p)) {
            ADD_FAILURE() << "cannot decode coffee_600x400.jpg";
        }
        return p;
    }();
    return photo;
}

std::string digest(const Picture& picture) {
    return vt::sha256(picture.rgba.data(), picture.rgba.size());
}

TEST(Golden, DecodedPhotograph) {
    const std::string file = vt::read_bytes(std::string(VANTRI_TEST_IMAGES) +
                                            "/coffee_600x400.jpg");
    ASSERT_FALSE(file.empty());
    vt::for_each_isa([&](const char* isa) {
        int w = 0, h = 0;
        unsigned char* pixels = vantri::decode_rgba(
            reinterpret_cast<const unsigned char*>(file.data()), static_cast<int>(file.size()), &w,
            &h);
        ASSERT_NE(pixels, nullptr) << isa;
        EXPECT_EQ(w, 600);
        EXPECT_EQ(h, 400);
        EXPECT_EQ(vt::sha256(pixels, static_cast<size_t>(w) * h * 4),
                  "9dc99889334493eb1456351516fea170dbbd780726ed7f59b9938971245c8780")
            << "decoded coffee_600x400.jpg on " << isa;
        free(pixels);
    });
}

// Row-major, top row first; not symmetric, so a mirrored or transposed
// kernel gives other bytes.
const float kernel3[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
const float kernel5[25] = {
    0.01f, 0.02f, 0.03f, 0.02f, 0.00f,   //
    0.02f, 0.05f, 0.08f, 0.05f, -0.01f,  //
    0.03f, 0.08f, 0.30f, 0.08f, -0.02f,  //
    0.02f, 0.05f, 0.08f, 0.05f, -0.01f,  //
    0.00f, 0.02f, 0.04f, 0.06f, 0.08f,   //
};

struct FilterCase {
    const char* filter;
    const char* parameters;  // as a failure names them; empty if none
    std::function<int(vantri::Image*)> run;
    const char* digest;  // of the RGBA pixels after the filter
};

// The demo's parameters (scripts/demo.sh) first, then one per other
// schedule the filter has.
const FilterCase filter_cases[] = {
    {"pixelate", "block_size 12", [](vantri::Image* i) { return vantri::apply_pixelate(i, 12); },
     "fdaab9eb07653a1e877e229d062f9cd29c030aa2ecd7816c65162fcdb09778c3"},
    {"blur", "radius 3", [](vantri::Image* i) { return vantri::apply_blur(i, 3.0f); },
     "2aa909b0c20f07671e15b77ba2f96f548bd3900ffceaed22cfada740b75dbf77"},
    // Half width 2: the whole-width sweep of small kernels instead of strips.
    {"blur", "radius 1", [](vantri::Image* i) { return vantri::apply_blur(i, 1.0f); },
     "f27cc337557060c3b2a4b1eb9f2c83d2ffd53d0c622833c20c00a7cbf0ee135f"},
    // Half width 40: the horizontal pass shares its loads between taps.
    {"blur", "radius 20", [](vantri::Image* i) { return vantri::apply_blur(i, 20.0f); },
     "08129994fb31f1a96601b7a32df9b415915f1e0786fb36b0edc83621046d4bca"},
    {"sharpen", "amount 1.5", [](vantri::Image* i) { return vantri::apply_sharpen(i, 1.5f); },
     "311bbd13fcff5cce9e6f3d454a35c3757eb69185cf05f814d832ce7bbefce411"},
    {"emboss", "", [](vantri::Image* i) { return vantri::apply_emboss(i); },
     "2a0bfaa1a57fb6f31259651e1a240f7a8c758f5a78ea3e3be67b4514429ed912"},
    {"edge_detect", "", [](vantri::Image* i) { return vantri::apply_edge_detect(i); },
     "2d334ae6a972ea9d06366789b158de88893b80a2d41c2abbc29d2f2b51b9e50a"},
    {"kernel", "3x3 sharpen", [](vantri::Image* i) { return vantri::apply_kernel(i, kernel3, 3); },
     "9d146bf907272dd3d0e0cad3ad44d8a70cd81baa3dd38283bfb0cb1b904f3247"},
    {"kernel", "5x5 asymmetric",
     [](vantri::Image* i) { return vantri::apply_kernel(i, kernel5, 5); },
     "ac9bc6ce060fda66c6df01c59fefd2f0e0f736b1982baa261c41286335ce8b20"},
    {"vignette", "strength 0.8", [](vantri::Image* i) { return vantri::apply_vignette(i, 0.8f); },
     "e98a0ed49c636a7e2e776af1e1871805f8c78152aa4812b0ca6449137b722f78"},
    // Above 1 the strength is a percentage.
    {"vignette", "strength 50", [](vantri::Image* i) { return vantri::apply_vignette(i, 50.0f); },
     "d4814b9d91efd50619665fba8d3c8950510c4d79aac3933cce507555bb9c0e0d"},
    {"denoise", "strength 5 (7x7)", [](vantri::Image* i) { return vantri::apply_denoise(i, 5); },
     "6cff217674a6acb2de5d07236a0420742f3f121bb93e5c8ecf716f94297a47ba"},
    {"denoise", "strength 3 (5x5)", [](vantri::Image* i) { return vantri::apply_denoise(i, 3); },
     "4269fb9bb0cf4271d6f3e46142861590e2805879848853a81eb04df7e619c605"},
    {"oil_paint", "radius 4", [](vantri::Image* i) { return vantri::apply_oil_paint(i, 4); },
     "27a5742327a0e94b7b4783cef361bfd998abce0f13955ff7c7043f37d47479f4"},
    // Portable: sliding class sums instead of sums taken afresh.
    {"oil_paint", "radius 12", [](vantri::Image* i) { return vantri::apply_oil_paint(i, 12); },
     "8ac11e6cf95f4f1249610152a77667dc1f08e12c715d2ce0616f6af79e22dfd0"},
    // The largest disc: AVX2 reads each disc row in two pieces.
    {"oil_paint", "radius 30", [](vantri::Image* i) { return vantri::apply_oil_paint(i, 30); },
     "d85779c4bf805bbfdc7604ac5fb5b36103d52df4f13a8a875004bd378f834c85"},
};

TEST(Golden, Filters) {
    const Picture& photo = photograph();
    ASSERT_FALSE(photo.rgba.empty());
    vt::for_each_isa([&](const char* isa) {
        for (const FilterCase& c : filter_cases) {
            const std::string name = std::string(c.filter) + (*c.parameters ? " " : "") +
                                     c.parameters;
            Picture out;
            ASSERT_EQ(vt::run_filter(photo, &out, c.run), 1) << name << ": " << vt::last_error();
            EXPECT_EQ(digest(out), c.digest) << name << " on " << isa;
        }
    });
}

// Each encoder's file of the demo's sharpened photograph, written through an
// Output as a call writes it.
TEST(Golden, Encoders) {
    struct EncoderCase {
        const char* name;
        vantri::Container container;
        const char* digest;
    };
    const EncoderCase cases[] = {
        {"jpeg", vantri::Container::jpeg,
         "f1882105032aba7a37e00093a93103f7c03f0c5b9d05d1742af80f8332b3d3a3"},
        {"png", vantri::Container::png,
         "3cfc5270a4f40f60f6a34f3a07fce14dd884c06ed6316940f09489e9af4d859c"},
        {"bmp", vantri::Container::bmp,
         "246cc4049b5961debb17ea946c7b8af2e7cab7fa276327814d4b4560af5c8f43"},
    };
    Picture sharpened;
    ASSERT_EQ(vt::run_filter(photograph(), &sharpened,
                             [](vantri::Image* i) { return vantri::apply_sharpen(i, 1.5f); }),
              1);
    vt::TempDir dir;
    vt::for_each_isa([&](const char* isa) {
        for (const EncoderCase& c : cases) {
            const std::string path = dir.path(std::string("out.") + c.name);
            vantri::Output out;
            ASSERT_TRUE(out.open(path.c_str()));
            ASSERT_TRUE(vantri::encode(c.container, &out, sharpened.width, sharpened.height,
                                       sharpened.rgba.data()));
            ASSERT_TRUE(out.commit());
            EXPECT_EQ(vt::sha256(vt::read_bytes(path)), c.digest)
                << c.name << " of sharpen amount 1.5 on " << isa;
        }
    });
}

}  // namespace
