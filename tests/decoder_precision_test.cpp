// What the decoder reconstructs from this codec's own codestreams after
// edits that leave the coded image the same: exact dequantisation of the
// irreversible path, the zero bit-planes of a max-shift region of interest,
// and many decomposition levels.
#include <gtest/gtest.h>

#include "codestream/markers.h"
#include "codestream_edit.h"
#include "own_codestreams.h"

namespace korvax {
namespace {

using test::Codestream;
using test::OwnCodestream;
using test::OwnVariant;

using Decoded = test::DecodedCodestream;

// Applies edit to the body of every QCD, in the main header and in the
// tile-part headers (the writer repeats it there).
template <typename Edit>
void EditEveryQcd(Codestream& cs, Edit edit)
{
    for (test::Segment& segment : cs.main_header)
        if (segment.code == MARKER_QCD) edit(segment.body);
    for (test::TilePart& part : cs.tile_parts)
        for (test::Segment& segment : part.header)
            if (segment.code == MARKER_QCD) edit(segment.body);
}

// Adds k to every step exponent of a QCD body, mantissas unchanged.
void AddToExponents(std::vector<uint8_t>& body, int32_t k)
{
    const int32_t style = body[0] & 0x1F;
    if (style == 0) {
        for (size_t i = 1; i < body.size(); ++i) body[i] = static_cast<uint8_t>(((body[i] >> 3) + k) << 3);
        return;
    }
    for (size_t i = 1; i + 1 < body.size(); i += 2) {
        const int32_t v = (body[i] << 8) | body[i + 1];
        const int32_t shifted = (((v >> 11) + k) << 11) | (v & 0x7FF);
        body[i] = static_cast<uint8_t>(shifted >> 8);
        body[i + 1] = static_cast<uint8_t>(shifted);
    }
}

// Raising every exponent by k adds k bit-planes below the coded ones and
// divides the step by 2^k: the coefficients decode 2^k times larger and
// dequantise to the same values. A step kept with truncated fractional bits
// moves samples from k = 4 on.
TEST(DecoderPrecision, IrreversibleStepsStayExactWhenTheExponentsGrow)
{
    const OwnVariant variants[] = {
        // name        w   h x0 y0  tw  th gx gy c  p s dx dy r cw ch st t q g cs p L mct prc budget
        {"grey12_97", 64, 64, 0, 0, 64, 64, 0, 0, 1, 12, 0, 1, 1, 5, 5, 5, 0, 0, 2, 2, 0, 0, 1, 0, 0, 6000},
        {"rgb12_97_layers", 48, 40, 0, 0, 48, 40, 0, 0, 3, 12, 0, 1, 1, 4, 4, 4, 0, 0, 2, 1, 0, 1, 3, 1, 0, 9000},
    };
    for (const OwnVariant& variant : variants) {
        SCOPED_TRACE(variant.name);
        const OwnCodestream own = test::EncodeOwnVariant(variant, 5);
        ASSERT_FALSE(own.bytes.empty());
        Decoded plain;
        test::DecodeInto(own.bytes, plain);
        ASSERT_NE(plain.result, 0);
        for (int32_t k = 1; k <= 10; ++k) {
            SCOPED_TRACE(testing::Message() << "exponents + " << k);
            Codestream cs = test::SplitCodestream(own.bytes);
            EditEveryQcd(cs, [k](std::vector<uint8_t>& body) { AddToExponents(body, k); });
            Decoded raised;
            test::DecodeInto(test::JoinCodestream(cs), raised);
            ASSERT_NE(raised.result, 0);
            for (int32_t c = 0; c < variant.components; ++c)
                EXPECT_EQ(raised.image->components[c].samples, plain.image->components[c].samples) << c;
        }
    }
}

// A max-shift region of interest of shift s lifts the band's bit-planes by
// s, and a background block may then miss up to Mb + s of them. Lowering
// every exponent by s and announcing a region of shift s describes the same
// coded planes of an image whose coefficients all stay below 2^s (all of
// them background): it decodes losslessly, which needs zero bit-plane counts
// above the lowered Mb.
TEST(DecoderPrecision, BackgroundBlocksMayMissTheRegionShiftsPlanesToo)
{
    // Samples within 300 levels of the middle: every coefficient stays
    // below 2^10, every exponent is at least 12.
    const OwnVariant variant = {"grey12_53_low", 64, 48, 0, 0, 64, 48, 0, 0, 1, 12, 0, 1, 1, 5, 4, 4, 0, 1, 0, 2,
                                0, 0, 1, 0, 0, 20000, 300};
    const OwnCodestream own = test::EncodeOwnVariant(variant, 9);
    ASSERT_FALSE(own.bytes.empty());
    for (int32_t s : {10, 12}) {
        SCOPED_TRACE(testing::Message() << "shift " << s);
        Codestream cs = test::SplitCodestream(own.bytes);
        EditEveryQcd(cs, [s](std::vector<uint8_t>& body) { AddToExponents(body, -s); });
        const int qcd = test::FindSegment(cs.main_header, MARKER_QCD);
        ASSERT_GE(qcd, 0);
        cs.main_header.insert(cs.main_header.begin() + qcd + 1,
                              test::MakeSegment(MARKER_RGN, {0, 0, static_cast<uint8_t>(s)}));
        Decoded decoded;
        test::DecodeInto(test::JoinCodestream(cs), decoded);
        ASSERT_NE(decoded.result, 0);
        EXPECT_EQ(decoded.image->components[0].samples, own.source[0]);
    }
}

// Steps of precincts on the reference grid pass 2^31 from 16 levels on (the
// default precinct exponent is 15); the standard allows 32.
TEST(DecoderPrecision, ManyDecompositionLevelsRoundTripLosslessly)
{
    for (int32_t levels : {16, 20, 32}) {
        for (int32_t progression : {PROGRESSION_LRCP, PROGRESSION_RLCP, PROGRESSION_RPCL, PROGRESSION_PCRL,
                                    PROGRESSION_CPRL}) {
            SCOPED_TRACE(testing::Message() << levels << " levels, progression " << progression);
            const OwnVariant variant = {"levels", 37, 29, 3, 1, 37, 29, 0, 0, 3, 8, 0, 1, 1, levels + 1, 4, 4, 0, 1,
                                        0, 2, 0, progression, 2, 1, 0, 20000};
            EXPECT_EQ(test::LosslessRoundTripFault(variant, 3), "");
        }
    }
}

}  // namespace
}  // namespace korvax
