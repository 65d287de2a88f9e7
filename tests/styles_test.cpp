// Code-block styles through the whole codec: this encoder's codestreams
// with every combination of the six style bits, in one layer and in
// several (which cut codeword segments between packets), decode to their
// source; lossy ones lose no more than the plain coding does.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "own_codestreams.h"

namespace korvax {
namespace {

using test::OwnCodestream;
using test::OwnVariant;

using Decoded = test::DecodedCodestream;

double SquaredError(const Image& image, const OwnCodestream& own)
{
    double sum = 0.0;
    size_t count = 0;
    for (size_t c = 0; c < own.source.size(); ++c)
        for (size_t i = 0; i < own.source[c].size(); ++i) {
            const double d = image.components[c].samples[i] - own.source[c][i];
            sum += d * d;
            ++count;
        }
    return sum / static_cast<double>(count);
}

TEST(CodeBlockStyles, EveryCombinationRoundTripsLosslessly)
{
    for (int32_t layers : {1, 3}) {
        for (int32_t style = 0; style < 64; ++style) {
            SCOPED_TRACE(testing::Message() << layers << " layers, style 0x" << std::hex << style);
            // 12-bit samples give blocks of a dozen bit-planes and more, so
            // that the bypass has raw passes.
            const OwnVariant variant = {"styles", 45, 37, 0, 0, 45, 37, 0, 0, 3, 12, 0, 1, 1, 4, 4, 4, style, 1, 0,
                                        2, 0, PROGRESSION_LRCP, layers, 1, 0, 60000};
            EXPECT_EQ(test::LosslessRoundTripFault(variant, 17), "");
        }
    }
}

// At a low rate the layers end inside segments and inside raw passes; the
// styles cost only the bytes of their terminations (termination on every
// pass a few per pass, which shows at 3000 bytes for the image).
TEST(CodeBlockStyles, LossyLayersStayCloseToThePlainCoding)
{
    auto error_of = [](int32_t style) {
        const OwnVariant variant = {"styles_lossy", 64, 48, 0, 0, 64, 48, 0, 0, 1, 8, 0, 1, 1, 4, 4, 4, style, 0, 2,
                                    2, 0, PROGRESSION_RLCP, 3, 0, 0, 3000};
        const OwnCodestream own = test::EncodeOwnVariant(variant, 23);
        EXPECT_FALSE(own.bytes.empty());
        Decoded decoded;
        test::DecodeInto(own.bytes, decoded);
        EXPECT_NE(decoded.result, 0);
        return decoded.image ? SquaredError(*decoded.image, own) : 1e30;
    };
    const double plain = error_of(0);
    for (int32_t style : {0x01, 0x02, 0x04, 0x05, 0x08, 0x10, 0x15, 0x20, 0x3F}) {
        SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << style);
        EXPECT_LT(error_of(style), plain * 1.3);
    }
}

// The seeds of the fuzzers and the damage test include streams of the
// styles and of many levels; each of them decodes whole.
TEST(CodeBlockStyles, TheSeedCodestreamsCoverTheStylesAndManyLevels)
{
    std::set<std::string> names;
    for (const OwnCodestream& own : test::SmallOwnCodestreams()) {
        SCOPED_TRACE(own.name);
        Decoded decoded;
        test::DecodeInto(own.bytes, decoded);
        EXPECT_EQ(decoded.result, static_cast<int32_t>(own.bytes.size()));
        names.insert(own.name);
    }
    for (const char* name : {"bypass_12bit", "reset_causal", "bypass_termall_pterm_97", "all_styles",
                             "levels_20_rpcl", "levels_32_cprl"})
        EXPECT_EQ(names.count(name), 1u) << name;
}

}  // namespace
}  // namespace korvax
