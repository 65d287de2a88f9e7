// Whole code-blocks: the codec's encoder against the Annex C/D model
// (bytes, rates, distortions), decoding of all or some passes, the refusals
// of hostile blocks, and the tile drivers on a hand-built tile.
#include "tier1/blocks.h"
#include "tier1/plane_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/escape.h"
#include "common/norms.h"
#include "common/pass_segments.h"
#include "tier1/passes.h"
#include "tier1/tables.h"
#include "tier1_reference.h"
#include "tier2/packets.h"
#include "tile/tree.h"

namespace korvax {
namespace {

using reference::ModelCodeword;
using reference::ModelSegment;

// Room for every segment a block may have, as packet decoding gives it (in
// an arena that lives as long as the test program).
void GiveSegmentRoom(CodeBlock& block)
{
    static DataArena arena;
    // The room matches the most segments the decoder takes: DecodingRefusesBadSegmentLists lists
    // one more than MAX_BLOCK_SEGMENTS and expects a refusal. A block without this room has
    // nowhere to put its segment list, so every helper here that writes decoder.segments calls
    // this function first.
    ReserveBlockSegments(arena, block, MAX_BLOCK_SEGMENTS);
}

// The block starts at (5, 7) rather than at the origin, so code that took x1 or y1 for a size
// would go wrong: a 4 x 4 block ends at (9, 11). The bit-planes, passes and codeword stay unset
// until Encode or the test fills them in.
std::unique_ptr<CodeBlock> MakeBlock(int32_t width, int32_t height)
{
    auto block = std::make_unique<CodeBlock>();
    GiveSegmentRoom(*block);
    block->x0 = 5;
    block->y0 = 7;
    block->x1 = 5 + width;
    block->y1 = 7 + height;
    return block;
}

// The arguments of one block encoding. The defaults describe a reversible block of the first
// component, and the step 8192.0 is 1.0 in 13 fractional bits. Component, level, transform and
// step enter the distortion weights; orientation also enters the coding itself, so the decoder has
// to be given the same one.
struct Coding {
    int32_t orientation = 0;
    int32_t component = 0;
    int32_t level = 0;
    int32_t transform = 1;
    double step = 8192.0;
    int32_t style = 0;  // code-block style bits
};

// Runs the three stages of the block coder in their fixed order: the load fills the workspace of
// tier1, the coder reads that workspace, and KeepCodeword puts the result in the arena. tier1 ends
// with this function, so the last stage must come before the return, or the block would have no
// codeword of its own to decode.
void Encode(CodeBlock& block, const std::vector<int32_t>& coefficients, const Coding& c)
{
    Tier1Context tier1;
    // The codewords stay until the test binary ends.
    static DataArena arena;
    const int32_t width = block.x1 - block.x0;
    // The shift is 0 because the callers' coefficients already carry the six fraction bits of a
    // block: 64 stands for 1.0. The tile drivers start from plain samples instead. The value
    // returned here goes on to EncodeLoadedBlock and belongs to this load alone.
    const uint32_t all = LoadShiftedBlock(tier1.workspace, width, block.y1 - block.y0, coefficients.data(), width, 0);
    EncodeLoadedBlock(tier1, block, all, {c.orientation, c.component, c.level, c.transform, c.step, c.style});
    KeepCodeword(tier1, arena, block, 1);
}

// The distortions the codec gives the model's passes: each pass's estimate
// weighted for the band (its norms, step and bit-plane), summed pass by pass.
std::vector<double> WeightedDistortions(const ModelCodeword& model, const Coding& c)
{
    // The running total matches distortion_decrease, which counts from the first pass of the block
    // up to and including its own. Some tests compare these doubles with EXPECT_EQ, so the terms
    // have to be added one by one in pass order; another grouping could differ in the last bit.
    std::vector<double> totals;
    double total = 0.0;
    for (size_t n = 0; n < model.distortions.size(); ++n) {
        total += WeightedDistortion(model.distortions[n], c.component, c.level, c.orientation, model.bitplanes[n],
                                    c.transform, c.step);
        totals.push_back(total);
    }
    return totals;
}

// Turns the block's codeword into one segment of its first passes, cut at
// the given length, as packet decoding would leave it.
void GiveSegment(CodeBlock& block, int32_t passes, int32_t length)
{
    GiveSegmentRoom(block);
    block.decoder.num_segments = 1;
    // GiveSegment is called again and again on one block with different cuts, so the entry is
    // reset before it is filled. The new segment then starts at the beginning of the codeword
    // whatever an earlier use left in its fields.
    block.decoder.segments[0] = CodeBlockSegment{};
    block.decoder.segments[0].num_passes = passes;
    block.decoder.segments[0].length = length;
    // The cut is made by the lengths alone: block.data and data_capacity still describe the whole
    // codeword. Both the segment length and data_length are set, as the segment has to lie within
    // the data that has arrived.
    block.decoder.data_length = length;
}

// Gives the decoded block as width x height values, row after row, with no fraction bits.
// orientation and style must be those of the encoding, because nothing in the codeword tells the
// decoder about them.
std::vector<int32_t> Decode(CodeBlock& block, int32_t orientation, int32_t roi_shift = 0, int32_t style = 0)
{
    Tier1Context tier1;
    const BlockWorkspace& ws = tier1.workspace;
    DecodeBlockPasses(tier1, block, orientation, roi_shift, style);
    // The size is read from the workspace after the decoding, which is what sets it; ws is a
    // reference, so it shows the decoded state. The widening to size_t comes before the
    // multiplication.
    std::vector<int32_t> values(static_cast<size_t>(ws.width) * ws.height);
    StoreValues(ws, values.data(), ws.width, [](int32_t v) { return v; });
    return values;
}

std::vector<int32_t> IntegerParts(const std::vector<int32_t>& coefficients)
{
    std::vector<int32_t> out;
    // The magnitude is shifted, not the signed value, which rounds towards zero as sign-magnitude
    // coding does. For -65 this gives -(65 >> 6) = -1, where -65 >> 6 would give -2. The inputs
    // stay at or above -INT32_MAX, so the negation cannot overflow.
    for (int32_t v : coefficients) out.push_back(v < 0 ? -(-v >> 6) : v >> 6);
    return out;
}

// Coefficients that look like wavelet bands: mostly small, a few large,
// zeros in runs. Reversible blocks have no fraction bits.
std::vector<int32_t> RandomCoefficients(std::mt19937& rng, int32_t width, int32_t height, int32_t bits,
                                        bool reversible)
{
    std::vector<int32_t> out(static_cast<size_t>(width) * height);
    std::exponential_distribution<double> spread(1.0);
    std::uniform_int_distribution<int32_t> coin(0, 99);
    // The share of zeros is drawn once per block, from 0 to 99 per cent, so one run covers dense
    // blocks as well as nearly empty ones. Drawing it for each coefficient would give all blocks
    // about the same density.
    const int32_t zero_share = coin(rng);
    // With this scale the mean magnitude is about a sixth of the range: for 12 bits, 4096 / 6 or
    // some 683. The exponential spread has no upper end, so the clamp below is what keeps the
    // magnitude within the stated number of bits.
    const double scale = std::ldexp(1.0, bits) / 6.0;
    for (int32_t& v : out) {
        if (coin(rng) < zero_share) {
            v = 0;
            continue;
        }
        int64_t m = static_cast<int64_t>(spread(rng) * scale);
        m = std::min<int64_t>(m, (int64_t{1} << bits) - 1);
        // For a reversible block, bits counts integer bits, so 14 bits become magnitudes below
        // 2^20 after the shift. For an irreversible block, bits includes the six fraction bits,
        // and 20 bits reach the same limit.
        v = static_cast<int32_t>(reversible ? m << 6 : m);
        if (coin(rng) < 50) v = -v;
    }
    return out;
}

// A block size in coefficients, width first.
struct Shape {
    int32_t width, height;
};

// Several shapes lie at or just under the limit of 4096 coefficients: 64 x 64, 4 x 1024 and 32 x
// 128 reach it, while 819 x 5 and 63 x 65 have 4095. Heights such as 5, 13 and 17 leave a last
// stripe of fewer than four rows, and widths of 1 to 3 leave coefficients with few or no
// horizontal neighbours.
const Shape SHAPES[] = {{1, 1},  {4, 1024}, {1024, 4}, {64, 64}, {3, 5},  {7, 13}, {33, 17}, {819, 5},
                        {5, 819}, {1, 1024}, {1024, 1}, {32, 128}, {2, 3}, {16, 16}, {63, 65}, {4, 4}};

// The six rounds per shape take the orientation through 0 to 3, the component through 0 to 2 and
// the level through 0 to 5, and switch between the two transforms. Bytes, rates and distortions
// all have to match exactly, so a change that merely codes an equally good but different stream
// fails here.
TEST(CodeBlocks, EncoderMatchesTheModelOnRandomBlocks)
{
    // The fixed seed makes a failure repeat on the same build. The distributions of the standard
    // library may draw other numbers elsewhere, so no expectation may rest on particular
    // coefficients.
    std::mt19937 rng(7);
    int32_t blocks = 0;
    for (const Shape& shape : SHAPES) {
        for (int32_t round = 0; round < 6; ++round) {
            Coding c;
            c.orientation = round % 4;
            c.transform = round % 2 == 0 ? 1 : 0;
            c.component = round % 3;
            c.level = round;
            // The odd rounds are irreversible and get the steps 1500, 2500 and 3500, which makes a
            // mistake in the step's part of the distortion weight visible. The step does not
            // change the bits, since the coefficients reach the coder already quantised.
            c.step = c.transform == 1 ? 8192.0 : 1000.0 + 500.0 * round;
            const int32_t bits = std::uniform_int_distribution<int32_t>(1, c.transform == 1 ? 14 : 20)(rng);
            const auto coefficients = RandomCoefficients(rng, shape.width, shape.height, bits, c.transform == 1);
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " round " << round);
            auto block = MakeBlock(shape.width, shape.height);
            Encode(*block, coefficients, c);
            const ModelCodeword model =
                reference::ModelEncodeBlock(coefficients, shape.width, shape.height, c.orientation);
            const std::vector<double> distortions = WeightedDistortions(model, c);
            ASSERT_EQ(block->num_bitplanes, model.num_bitplanes);
            ASSERT_EQ(block->encoder.num_passes, static_cast<int32_t>(model.rates.size()));
            for (int32_t n = 0; n < block->encoder.num_passes; ++n) {
                EXPECT_EQ(block->encoder.passes[n].rate, model.rates[static_cast<size_t>(n)]) << "pass " << n;
                EXPECT_EQ(block->encoder.passes[n].distortion_decrease, distortions[static_cast<size_t>(n)])
                    << "pass " << n;
            }
            // The codeword is exactly as long as the rate of its last pass. A block without passes
            // has no bytes, and the test on num_passes also keeps back() from being called on an
            // empty list.
            ASSERT_EQ(block->data_capacity, block->encoder.num_passes > 0 ? model.rates.back() : 0);
            EXPECT_EQ(std::vector<uint8_t>(block->data, block->data + block->data_capacity), model.bytes);
            ++blocks;
        }
    }
    EXPECT_EQ(blocks, 6 * static_cast<int32_t>(std::size(SHAPES)));
}

// The first two rounds code integers of 6 and 9 bits; the last two code 12 and 15 bits of which
// six are fraction, so there the decoder can return only what lies above the fraction. Small
// blocks may come out without a single pass, and those have to decode to zeros.
TEST(CodeBlocks, AllPassesDecodeToTheIntegerPartOfEveryCoefficient)
{
    std::mt19937 rng(8);
    for (const Shape& shape : SHAPES) {
        for (int32_t round = 0; round < 4; ++round) {
            const bool reversible = round < 2;
            const int32_t orientation = (round + shape.width) % 4;
            const auto coefficients = RandomCoefficients(rng, shape.width, shape.height, 6 + 3 * round, reversible);
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " round " << round);
            auto block = MakeBlock(shape.width, shape.height);
            Coding c;
            c.orientation = orientation;
            c.transform = reversible ? 1 : 0;
            Encode(*block, coefficients, c);
            GiveSegment(*block, block->encoder.num_passes, block->data_capacity);
            const std::vector<int32_t> decoded = Decode(*block, orientation);
            EXPECT_EQ(decoded, IntegerParts(coefficients));
            const ModelSegment all{{block->data, block->data + block->decoder.data_length}, block->encoder.num_passes};
            // The decoder is checked twice, against the coefficients and against the model's
            // decoder on the same bytes. The second comparison still tells the two decoders apart
            // when the fault lies in the encoder.
            EXPECT_EQ(decoded, reference::ModelDecodeBlock(shape.width, shape.height, orientation,
                                                           block->num_bitplanes, {all}));
        }
    }
}

// The bit-plane of pass n of a block with the given bit-planes, and whether
// the plane is complete after it (a clean-up pass).
struct PassPlace {
    int32_t plane;
    bool complete;
};
// The top plane has just a clean-up pass, and every plane below it has three passes: significance,
// refinement, clean-up. With 5 planes, pass 0 completes plane 4, passes 1 to 3 belong to plane 3,
// and pass 12 completes plane 0. That gives the 3 * planes - 2 = 13 passes used as the limit
// elsewhere in these tests.
PassPlace PlaceOfPass(int32_t planes, int32_t n)
{
    if (n == 0) return {planes - 1, true};
    return {planes - 2 - (n - 1) / 3, (n - 1) % 3 == 2};
}

// Cuts one codeword after every pass in turn and checks the partial result in three ways: it needs
// no byte past the pass's rate, it agrees with the model's decoder, and its error stays within
// what the planes read so far allow.
TEST(CodeBlocks, TruncatedPassesStayWithinTheirBitPlane)
{
    std::mt19937 rng(9);
    for (const Shape& shape : {Shape{64, 64}, Shape{13, 7}, Shape{256, 16}, Shape{4, 4}}) {
        const int32_t orientation = shape.width % 4;
        const auto coefficients = RandomCoefficients(rng, shape.width, shape.height, 10, true);
        const std::vector<int32_t> exact = IntegerParts(coefficients);
        auto block = MakeBlock(shape.width, shape.height);
        Coding c;
        c.orientation = orientation;
        Encode(*block, coefficients, c);
        // The cuts for the model are taken from this copy. The codec's decoder gets the same cut
        // by its lengths while the bytes behind it remain in block->data, so a decoder that read
        // past the length would give a result that differs from the model's.
        const std::vector<uint8_t> codeword(block->data, block->data + block->data_capacity);
        for (int32_t passes = 1; passes <= block->encoder.num_passes; ++passes) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " passes " << passes);
            // All the bytes, then only the pass's rate of them.
            GiveSegment(*block, passes, block->data_capacity);
            const std::vector<int32_t> from_all = Decode(*block, orientation);
            const int32_t rate = block->encoder.passes[passes - 1].rate;
            const std::vector<uint8_t> cut(codeword.begin(), codeword.begin() + rate);
            GiveSegment(*block, passes, rate);
            const std::vector<int32_t> from_rate = Decode(*block, orientation);
            EXPECT_EQ(from_rate, from_all) << "the pass's rate holds every byte it needs";
            EXPECT_EQ(from_rate, reference::ModelDecodeBlock(shape.width, shape.height, orientation,
                                                             block->num_bitplanes, {{cut, passes}}));
            const PassPlace place = PlaceOfPass(block->num_bitplanes, passes - 1);
            // After the clean-up pass of plane p every coefficient is known down to p, so the
            // error is below 2^p. Before it, some coefficients are known only down to p + 1. With
            // 5 planes and 3 passes, the last pass is the refinement of plane 3, and the bound is
            // 2^4 = 16.
            const int64_t bound = int64_t{1} << (place.complete ? place.plane : place.plane + 1);
            for (size_t i = 0; i < exact.size(); ++i) {
                ASSERT_LT(std::llabs(int64_t{exact[i]} - from_rate[i]), bound) << "coefficient " << i;
                // The sign is coded together with the first 1-bit of a coefficient, so a value
                // that is no longer zero must already have its final sign however early the
                // decoding stops.
                ASSERT_FALSE(from_rate[i] != 0 && (from_rate[i] < 0) != (exact[i] < 0)) << "sign of " << i;
            }
        }
    }
}

TEST(CodeBlocks, BitPlanesPassesAndRates)
{
    struct Case {
        const char* what;
        int32_t largest;  // magnitude of one coefficient; the rest are 0
        int32_t bitplanes;
        int32_t passes;
    };
    // The number of bit-planes is the bit length of the largest magnitude less the six fraction
    // bits: 64 has 7 bits and gives 1, while INT32_MAX has 31 and gives 25, hence 3 * 25 - 2 = 73
    // passes. For a nonzero magnitude under 1.0 the count can drop below zero, as 1 - 6 = -5
    // shows, so zero passes goes with any count of 0 or less.
    const Case cases[] = {
        {"all zero", 0, 0, 0},
        {"all below 1.0", 63, 0, 0},
        {"the smallest magnitude, stored as it is", 1, -5, 0},
        {"exactly 1.0", 64, 1, 1},
        {"just below 2.0", 127, 1, 1},
        {"2.0", 128, 2, 4},
        {"the largest 32-bit magnitude", INT32_MAX, 25, 73},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> coefficients(64, 0);
        // Positions 27 and 28 are neighbours in row 3 of the 8 x 8 block, so the coding of one has
        // the other in its context. The larger magnitude is negative, which would show an encoder
        // that counts bit-planes from the signed value.
        coefficients[27] = -c.largest;
        coefficients[28] = c.largest / 3;
        auto block = MakeBlock(8, 8);
        Encode(*block, coefficients, Coding{});
        EXPECT_EQ(block->num_bitplanes, c.bitplanes);
        EXPECT_EQ(block->encoder.num_passes, c.passes);
        if (c.passes == 0) {
            EXPECT_EQ(block->data_capacity, 0);
            continue;
        }
        EXPECT_GE(block->encoder.passes[0].rate, 2);
        // Rates and distortions are totals from the start of the block, so neither may fall from
        // one pass to the next. Rate allocation takes differences between them, and a falling rate
        // would mean a pass of negative length.
        for (int32_t n = 1; n < block->encoder.num_passes; ++n) {
            EXPECT_GE(block->encoder.passes[n].rate, block->encoder.passes[n - 1].rate);
            EXPECT_GE(block->encoder.passes[n].distortion_decrease, block->encoder.passes[n - 1].distortion_decrease);
        }
        GiveSegment(*block, block->encoder.num_passes, block->encoder.passes[block->encoder.num_passes - 1].rate);
        EXPECT_EQ(Decode(*block, 0), IntegerParts(coefficients));
    }
}

// Random 16-bit magnitudes hardly compress: 4096 coefficients of 16 bits are 8192 bytes before
// their signs, and the signs add about 512 more. The codeword therefore outgrows 8192 bytes, and
// the assertion on its size makes sure that the case is really reached.
TEST(CodeBlocks, ASixteenBitBlockLongerThan8192BytesCodesExactly)
{
    std::mt19937 rng(10);
    std::uniform_int_distribution<int32_t> sample(-65535, 65535);
    std::vector<int32_t> coefficients(4096);
    // The factor 64 supplies the fraction bits. The largest product, 65535 * 64 = 4194240, is far
    // inside 32 bits.
    for (int32_t& v : coefficients) v = sample(rng) * 64;
    auto block = MakeBlock(64, 64);
    Encode(*block, coefficients, Coding{});
    ASSERT_GT(block->data_capacity, 8192);
    const ModelCodeword model = reference::ModelEncodeBlock(coefficients, 64, 64, 0);
    EXPECT_EQ(std::vector<uint8_t>(block->data, block->data + block->data_capacity), model.bytes);
    GiveSegment(*block, block->encoder.num_passes, block->data_capacity);
    EXPECT_EQ(Decode(*block, 0), IntegerParts(coefficients));
}

TEST(CodeBlocks, WeightedDistortionOfTheTransformsAndComponents)
{
    // W = Nw * 2^p * Nc * s; D * W^2 / 8192.
    const double w53 = Norm53(2, 3) * 8.0 * RctNorm(1) * 8192.0;
    // The arguments after the distortion are component, level, orientation, bit-plane, transform
    // and step; Norm53 takes the level and the orientation. The comparison is exact, so the
    // expected value has to square the weight first and divide last, in the same order as the
    // codec.
    EXPECT_EQ(WeightedDistortion(1000, 1, 2, 3, 3, 1, 8192.0), 1000.0 * (w53 * w53) / 8192.0);
    const double w97 = Norm97(0, 1) * 1.0 * IctNorm(2) * 3000.0;
    EXPECT_EQ(WeightedDistortion(77, 2, 0, 1, 0, 0, 3000.0), 77.0 * (w97 * w97) / 8192.0);
    // Components past the third have no component-transform weight.
    const double w4 = Norm53(1, 0) * 2.0 * 1.0 * 8192.0;
    EXPECT_EQ(WeightedDistortion(5, 3, 1, 0, 1, 1, 8192.0), 5.0 * (w4 * w4) / 8192.0);
    // Components 3 and 7 have to weigh the same under either transform. The index must not be used
    // to look up a norm past the three components that the component transform covers.
    for (int32_t transform : {0, 1})
        EXPECT_EQ(WeightedDistortion(5, 7, 1, 0, 1, transform, 8192.0),
                  WeightedDistortion(5, 3, 1, 0, 1, transform, 8192.0));
    EXPECT_EQ(WeightedDistortion(0, 0, 0, 0, 5, 1, 8192.0), 0.0);
}

// The norm of a band's synthesis basis function, from the filters' own taps:
// the 1-D basis at a depth (high: the high-pass filter, then depth - 1
// low-pass stages; low: depth low-pass stages) in each direction.
double BasisNorm(const std::vector<double>& low, const std::vector<double>& high, int32_t depth, bool is_high)
{
    // At depth 0 there is no synthesis stage: the coefficient is the sample itself, and its norm
    // is 1.
    if (depth == 0) return 1.0;
    std::vector<double> basis = is_high ? high : low;
    for (int32_t d = 1; d < depth; ++d) {
        // One stage doubles the spacing of the basis and filters it with the low-pass taps. From
        // {0.5, 1, 0.5} the 5/3 gets {0.25, 0.5, 0.75, 1, 0.75, 0.5, 0.25}, whose squares add up
        // to 2.75. The buffer is two entries longer than the result needs; these stay 0 and add
        // nothing to the sum.
        std::vector<double> next(2 * basis.size() + low.size(), 0.0);
        for (size_t i = 0; i < basis.size(); ++i)
            for (size_t k = 0; k < low.size(); ++k) next[2 * i + k] += basis[i] * low[k];
        basis = std::move(next);
    }
    double sum = 0.0;
    for (double v : basis) sum += v * v;
    return std::sqrt(sum);
}

// level counts differently for the two kinds of band. A low band at level 2 has gone through two
// stages, while a high-pass band at level 2 comes from the third decomposition and has three,
// hence level + 1. The two-dimensional norm is the product of both directions, so orientations 1
// and 2 get the same value.
double FilterNorm(const std::vector<double>& low, const std::vector<double>& high, int32_t level,
                  int32_t orientation)
{
    if (orientation == 0) return BasisNorm(low, high, level, false) * BasisNorm(low, high, level, false);
    return BasisNorm(low, high, level + 1, orientation == 1 || orientation == 3) *
           BasisNorm(low, high, level + 1, orientation == 2 || orientation == 3);
}

TEST(CodeBlocks, TheBandNormsAreTheSynthesisFiltersNorms)
{
    // The synthesis filters: the low-pass one of DC gain 2, the high-pass
    // one of gain 2 at the Nyquist frequency (analysis: 1 and 1).
    const std::vector<double> low53 = {0.5, 1.0, 0.5};
    const std::vector<double> high53 = {-0.125, -0.25, 0.75, -0.25, -0.125};
    // The 9/7's: its analysis filters modulated.
    const std::vector<double> low97 = {-0.091271763114, -0.057543526229, 0.591271763114, 1.115087052457,
                                       0.591271763114,  -0.057543526229, -0.091271763114};
    const std::vector<double> high97 = {0.053497514822,  0.033728236886, -0.156446533058, -0.533728236886,
                                        1.205898036472,  -0.533728236886, -0.156446533058, 0.033728236886,
                                        0.053497514822};
    for (int32_t level = 0; level <= 12; ++level) {
        for (int32_t orientation = 0; orientation < 4; ++orientation) {
            SCOPED_TRACE(testing::Message() << "level " << level << " orientation " << orientation);
            // The 5/3's table holds four digits; the 9/7's strays further,
            // most at the low band of level 2 (4.177 for 4.122): the weights
            // every file's rate allocation uses, kept as they are.
            const double norm53 = FilterNorm(low53, high53, level, orientation);
            // The ratio is compared, not the difference, because the norms grow with the level: a
            // fixed distance would be strict for the deep levels and loose for the first ones.
            EXPECT_NEAR(Norm53(level, orientation) / norm53, 1.0, 0.001);
            const double norm97 = FilterNorm(low97, high97, level, orientation);
            // The table's 4.177 over the filters' 4.122 is about 1.013, which fits within 0.015
            // but not within 0.005. The wider tolerance covers that one entry, so the other
            // entries are still held to the narrow one.
            const double tolerance97 = orientation == 0 && level == 2 ? 0.015 : 0.005;
            EXPECT_NEAR(Norm97(level, orientation) / norm97, 1.0, tolerance97);
        }
    }
}

// The codec's encoder takes no part here: the model writes the codeword and the codec's decoder
// reads it. The block therefore gets its bit-planes and its segment list by hand. With 9 integer
// bits there are at most 3 * 9 - 2 = 25 passes, and so at most 25 segments.
TEST(CodeBlocks, SegmentationSymbolsAndOneSegmentPerPassDecode)
{
    std::mt19937 rng(11);
    for (const Shape& shape : {Shape{64, 64}, Shape{5, 9}, Shape{1024, 4}}) {
        const auto coefficients = RandomCoefficients(rng, shape.width, shape.height, 9, true);
        for (const bool symbols : {false, true}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << " symbols " << symbols);
            reference::ModelOptions options;
            options.segmentation_symbols = symbols;
            options.terminate_each_pass = true;
            const ModelCodeword model =
                reference::ModelEncodeBlock(coefficients, shape.width, shape.height, 1, options);
            auto block = MakeBlock(shape.width, shape.height);
            block->num_bitplanes = model.num_bitplanes;
            std::vector<uint8_t> data;
            for (const auto& segment : model.segments) {
                CodeBlockSegment& s = block->decoder.segments[block->decoder.num_segments++];
                s.num_passes = 1;
                s.length = static_cast<int32_t>(segment.size());
                // The offset is the number of bytes gathered so far, so it has to be taken before
                // the segment's own bytes are appended.
                s.data_offset = static_cast<int32_t>(data.size());
                data.insert(data.end(), segment.begin(), segment.end());
            }
            // The pointer is taken after the last insertion, because the vector may move its bytes
            // whenever it grows. data must also outlive the call to Decode below.
            block->data = data.data();
            block->data_capacity = block->decoder.data_length = static_cast<int32_t>(data.size());
            const int32_t style = CBLK_STYLE_TERMINATE_ALL | (symbols ? CBLK_STYLE_SEGMENTATION : 0);
            EXPECT_EQ(Decode(*block, 1, 0, style), IntegerParts(coefficients));
        }
    }
}

// The block's first passes as packet decoding gathers them with a style:
// one segment for each run of passes up to a segment end. The last one is
// cut at the rate of pass passes - 1 where that rate is exact (the end of
// a segment, or a raw pass); an arithmetic-coded pass inside a segment is
// only an estimate, so there the segment keeps its bytes.
void GiveStyledSegments(CodeBlock& block, int32_t passes, int32_t style)
{
    // Rates are totals over the codeword, so the bounds of a segment are differences of rates.
    // When every pass ends its segment and 2 passes are asked for, the result is two segments of
    // one pass, with lengths rate[0] and rate[1] - rate[0]. When no pass but the last ends one, 3
    // passes of 13 give a single segment of 3 passes with all the bytes.
    GiveSegmentRoom(block);
    block.decoder.num_segments = 0;
    int32_t start = 0;
    for (int32_t n = 0; n < block.encoder.num_passes; ++n) {
        // The last pass of the block closes the open segment even if the style does not end one
        // there; without that condition the final passes would be lost.
        if (n + 1 < block.encoder.num_passes && !PassEndsSegment(style, n)) continue;
        const int32_t last = std::min(n, passes - 1);
        // last is the final pass the segment may decode, and cut is the pass whose rate ends its
        // bytes. For an arithmetic-coded pass the bytes run on to the end of the segment at n, as
        // a cut inside could take away bytes that the decoder still needs.
        const int32_t cut = PassIsRaw(style, last) ? last : n;
        CodeBlockSegment& segment = block.decoder.segments[block.decoder.num_segments++];
        segment = CodeBlockSegment{};
        segment.num_passes = last + 1 - start;
        segment.data_offset = start > 0 ? block.encoder.passes[start - 1].rate : 0;
        segment.length = block.encoder.passes[cut].rate - segment.data_offset;
        block.decoder.data_length = block.encoder.passes[cut].rate;
        start = n + 1;
        if (start >= passes) break;
    }
}

// Every combination of the six code-block styles: the codeword and the
// rates are those of the model, the segments decode from where they end,
// and the first k passes decode to what the first k passes of the plain
// coding give (the styles change how bits are coded, not which; vertically
// causal contexts only which pass of a plane codes them).
TEST(CodeBlocks, EveryStyleCombinationMatchesTheModelAndTheBitsOfThePlainCoding)
{
    // Style 0 is the plain coding, which is the yardstick here and is covered by the tests above,
    // so the loop runs from 1 to 63. Each shape is coded twice from the same coefficients, once
    // plain and once styled.
    std::mt19937 rng(31);
    int32_t raw_passes = 0;
    for (int32_t style = 1; style < 64; ++style) {
        for (const Shape& shape : {Shape{32, 32}, Shape{7, 13}, Shape{256, 4}, Shape{3, 1}}) {
            SCOPED_TRACE(testing::Message() << "style 0x" << std::hex << style << std::dec << ", " << shape.width
                                            << "x" << shape.height);
            const auto coefficients = RandomCoefficients(rng, shape.width, shape.height, 12, true);
            const Coding coding;
            auto plain = MakeBlock(shape.width, shape.height);
            Encode(*plain, coefficients, coding);
            auto styled = MakeBlock(shape.width, shape.height);
            Coding styled_coding;
            styled_coding.style = style;
            Encode(*styled, coefficients, styled_coding);

            const ModelCodeword model = reference::ModelEncodeStyledBlock(coefficients, shape.width, shape.height, 0,
                                                                          reference::ModelStyle(style));
            ASSERT_EQ(styled->num_bitplanes, model.num_bitplanes);
            ASSERT_EQ(styled->encoder.num_passes, static_cast<int32_t>(model.rates.size()));
            // A style may change the bytes but not the number of passes, so pass n stands for the
            // same plane and kind in both codings. The comparisons of distortions and of decoded
            // values below depend on this.
            ASSERT_EQ(styled->encoder.num_passes, plain->encoder.num_passes);
            std::vector<int32_t> rates;
            for (int32_t n = 0; n < styled->encoder.num_passes; ++n) rates.push_back(styled->encoder.passes[n].rate);
            EXPECT_EQ(rates, model.rates);
            EXPECT_EQ(std::vector<uint8_t>(styled->data, styled->data + styled->data_capacity), model.bytes);
            // Vertically causal contexts move coefficients between the
            // significance and clean-up passes of a plane: the two agree at
            // the end of every plane.
            const bool causal = (style & CBLK_STYLE_VERTICALLY_CAUSAL) != 0;
            for (int32_t n = 0; n < styled->encoder.num_passes; ++n) {
                if (PassIsRaw(style, n)) ++raw_passes;
                // Passes 0, 3, 6 and so on are the clean-up passes, where a plane is complete. The
                // loop over k uses (k - 1) % 3 for the same places, because k counts passes and n
                // is an index.
                if (causal && n % 3 != 0) continue;
                const double d = plain->encoder.passes[n].distortion_decrease;
                EXPECT_NEAR(styled->encoder.passes[n].distortion_decrease, d, d * 1e-12) << n;
            }

            for (int32_t k = 1; k <= styled->encoder.num_passes; ++k) {
                if (causal && (k - 1) % 3 != 0) continue;
                // The plain block gets its whole codeword for every k, so that the number of
                // passes is the only limit on what it decodes.
                GiveSegment(*plain, k, plain->encoder.passes[plain->encoder.num_passes - 1].rate);
                const std::vector<int32_t> expected = Decode(*plain, 0);
                GiveStyledSegments(*styled, k, style);
                ASSERT_EQ(Decode(*styled, 0, 0, style), expected) << k << " passes";
            }
            if (styled->encoder.num_passes > 0) {
                // The segments still describe all passes, left by the last round of the loop. That
                // round is not skipped for causal contexts either, since num_passes - 1 = 3 *
                // (planes - 1) is a multiple of 3.
                EXPECT_EQ(Decode(*styled, 0, 0, style), IntegerParts(coefficients));
            }
        }
    }
    // Guards against a test that passes for nothing: if no block were deep enough to reach a raw
    // pass, the bypass style would have been compared without ever taking effect.
    EXPECT_GT(raw_passes, 0);
}

TEST(CodeBlocks, DecodingRefusesBlocksItCannotHold)
{
    // One context serves all cases, so a refused block also must not leave it in a state that
    // spoils the next one. An accepted case after a refused one checks this.
    Tier1Context tier1;
    struct Case {
        const char* what;
        int32_t width, height;
        int32_t bitplanes, roi_shift, style;
        int32_t passes, length, offset;
        bool refused;
    };
    // Most cases sit on or one past a limit. 5 planes allow 3 * 5 - 2 = 13 passes, so 14 are
    // refused; 20 planes with a shift of 11 make 31 and allow 91 passes, while a shift of 12 makes
    // 32. 2048 x 2 has 4096 coefficients and fails by its width alone. With bypass, passes 0 to 9
    // are arithmetic-coded and pass 10 is raw, so a segment of 11 passes mixes both.
    const Case cases[] = {
        {"a plain block", 64, 64, 5, 0, 0, 13, 10, 0, false},
        {"the largest area", 1024, 4, 5, 0, 0, 13, 10, 0, false},
        {"wider than 1024", 2048, 2, 5, 0, 0, 13, 10, 0, true},
        {"more than 4096 coefficients", 65, 65, 5, 0, 0, 13, 10, 0, true},
        {"negative width", -4, 4, 5, 0, 0, 13, 10, 0, true},
        {"more passes than bit-planes allow", 8, 8, 5, 0, 0, 14, 10, 0, true},
        {"passes without bit-planes", 8, 8, 0, 0, 0, 1, 10, 0, true},
        {"bit-planes past 31 with the shift", 8, 8, 20, 12, 0, 1, 10, 0, true},
        {"31 bit-planes", 8, 8, 20, 11, 0, 91, 10, 0, false},
        {"a shift past 31 but nothing to decode", 8, 8, 20, 40, 0, 0, 0, 0, false},
        {"a negative shift", 8, 8, 5, -1, 0, 1, 10, 0, true},
        {"a segment past the data", 8, 8, 5, 0, 0, 1, 17, 0, true},
        {"a segment starting past the data", 8, 8, 5, 0, 0, 1, 1, 16, true},
        {"a negative segment length", 8, 8, 5, 0, 0, 1, -1, 0, true},
        {"a negative segment offset", 8, 8, 5, 0, 0, 1, 1, -1, true},
        {"a negative pass count", 8, 8, 5, 0, 0, -1, 1, 0, true},
        {"arithmetic-coder bypass", 8, 8, 5, 0, CBLK_STYLE_BYPASS, 1, 10, 0, false},
        {"bypass: a segment with arithmetic and raw passes", 8, 8, 5, 0, CBLK_STYLE_BYPASS, 11, 10, 0, true},
        {"context reset", 8, 8, 5, 0, CBLK_STYLE_RESET, 1, 10, 0, false},
        {"vertically causal contexts", 8, 8, 5, 0, CBLK_STYLE_VERTICALLY_CAUSAL, 1, 10, 0, false},
        {"predictable termination", 8, 8, 5, 0, CBLK_STYLE_PREDICTABLE, 1, 10, 0, false},
    };
    // The bytes are no real codeword. Any bytes decode to some bits, so the accepted cases show
    // just that the decoding runs to its end; the values are not looked at. The length of 16 is
    // the limit that the segment cases step over, for example 16 + 1.
    std::vector<uint8_t> data(16, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto block = std::make_unique<CodeBlock>();
        GiveSegmentRoom(*block);
        block->x1 = c.width;
        block->y1 = c.height;
        block->num_bitplanes = c.bitplanes;
        block->data = data.data();
        block->data_capacity = block->decoder.data_length = static_cast<int32_t>(data.size());
        block->decoder.num_segments = 1;
        block->decoder.segments[0].num_passes = c.passes;
        block->decoder.segments[0].length = c.length;
        block->decoder.segments[0].data_offset = c.offset;
        const bool done = RunArmed([&] { DecodeBlockPasses(tier1, *block, 0, c.roi_shift, c.style); });
        EXPECT_EQ(done, !c.refused);
    }
}

TEST(CodeBlocks, DecodingRefusesBadSegmentLists)
{
    Tier1Context tier1;
    std::vector<uint8_t> data(16, 0x5A);
    // Every run starts from a fresh block whose list is valid: 4 + 3 = 7 passes where 4 planes
    // allow 10, and two stretches of 8 bytes that fill the 16 bytes of data. The change then
    // breaks a single rule.
    auto run = [&](auto change) {
        auto block = std::make_unique<CodeBlock>();
        GiveSegmentRoom(*block);
        block->x1 = block->y1 = 8;
        block->num_bitplanes = 4;
        block->data = data.data();
        block->data_capacity = block->decoder.data_length = 16;
        block->decoder.num_segments = 2;
        // The values follow the order in which CodeBlockSegment declares its fields, so a field
        // added or moved there changes what these lines mean.
        block->decoder.segments[0] = {4, 8, 0, 100, 0, 0};
        block->decoder.segments[1] = {3, 8, 8, 100, 0, 0};
        change(*block);
        return RunArmed([&] { DecodeBlockPasses(tier1, *block, 0, 0, 0); });
    };
    // The unchanged list has to decode. Without this check the refusals below could all come from
    // a fault in the starting block.
    EXPECT_TRUE(run([](CodeBlock&) {}));
    EXPECT_FALSE(run([](CodeBlock& b) { b.decoder.segments[1].num_passes = 7; }));  // 11 > 3 * 4 - 2
    EXPECT_FALSE(run([](CodeBlock& b) { b.decoder.num_segments = MAX_BLOCK_SEGMENTS + 1; }));
    EXPECT_FALSE(run([](CodeBlock& b) { b.decoder.segment_capacity = 1; }));  // two segments listed, room for one
    EXPECT_FALSE(run([](CodeBlock& b) { b.decoder.num_segments = -1; }));
    EXPECT_FALSE(run([](CodeBlock& b) { b.decoder.data_length = 17; }));  // more than the data holds
    EXPECT_FALSE(run([](CodeBlock& b) { b.data = nullptr; }));
}

// --- the tile drivers ----------------------------------------------------

// One band with its code-blocks of 8 x 8 anchored at multiples of 8 on the
// band's grid, all in one precinct.
constexpr int32_t TILE_BLOCK = 8;
void MakeBand(Band& band, int32_t orientation, int32_t x0, int32_t y0, int32_t width, int32_t height,
              int32_t step_size)
{
    band.orientation = orientation;
    band.x0 = x0;
    band.y0 = y0;
    band.x1 = x0 + width;
    band.y1 = y0 + height;
    band.step_size = step_size;
    // The exact step the decoder dequantises with: step_size = mantissa x 4
    // for the steps these tests use (multiples of 4 from 2^13 up).
    band.step_mantissa = step_size / 4;
    // The two fields give the same step as step_size, mantissa times 2^shift: 12288 becomes 3072
    // with a shift of 2. A step that is not a multiple of 4 would lose its remainder in the
    // division, and the decoder would then scale by a slightly different step than the encoder.
    band.step_shift = 2;
    band.precincts.resize(1);
    Precinct& precinct = band.precincts[0];
    precinct.x0 = band.x0, precinct.y0 = band.y0, precinct.x1 = band.x1, precinct.y1 = band.y1;
    // The start is rounded down to a multiple of 8, and the blocks are then clipped to the band. A
    // band from 3 to 23 gets blocks 3-8, 8-16 and 16-23, so its first and last blocks are narrower
    // than the rest. The mask works because TILE_BLOCK is a power of two.
    for (int32_t by = y0 & ~(TILE_BLOCK - 1); by < band.y1; by += TILE_BLOCK) {
        for (int32_t bx = x0 & ~(TILE_BLOCK - 1); bx < band.x1; bx += TILE_BLOCK) {
            CodeBlock& block = precinct.code_blocks.emplace_back();
            block.x0 = std::max(bx, band.x0);
            block.y0 = std::max(by, band.y0);
            block.x1 = std::min(bx + TILE_BLOCK, band.x1);
            block.y1 = std::min(by + TILE_BLOCK, band.y1);
        }
    }
}

// A 40 x 34 tile-component with one decomposition level: resolution 0 (the
// LL band, 20 x 17) and resolution 1 with HL, LH, HH of 20 x 17 whose band
// grids start at odd places, so that blocks are clipped on every side.
constexpr int32_t LOW_WIDTH = 20;
constexpr int32_t LOW_HEIGHT = 17;
constexpr int32_t TILE_WIDTH = 2 * LOW_WIDTH;
constexpr int32_t TILE_HEIGHT = 2 * LOW_HEIGHT;
constexpr size_t TILE_SAMPLES = size_t{TILE_WIDTH} * TILE_HEIGHT;
// A tile whose coefficient plane is filled by the test itself, without a wavelet transform. The
// drivers read and write the plane through tc.samples, which points into the samples vector: the
// vector must not be resized after construction, and a copy of the tile would still point at the
// plane of the first one.
struct SmallTile {
    CodedTile tile;
    TileParameters params;
    std::vector<int32_t> samples;  // the tile-component's plane

    explicit SmallTile(int32_t transform, int32_t step_size = 8192, int32_t roi_shift = 0)
    {
        tile.num_components = 1;
        tile.components.resize(1);
        TileComponent& tc = tile.components[0];
        tc.x1 = TILE_WIDTH;
        tc.y1 = TILE_HEIGHT;
        tc.num_resolutions = 2;
        tc.resolutions.resize(2);
        Resolution& low = tc.resolutions[0];
        low.x1 = LOW_WIDTH;
        low.y1 = LOW_HEIGHT;
        low.num_bands = 1;
        MakeBand(low.bands[0], 0, 0, 0, LOW_WIDTH, LOW_HEIGHT, step_size);
        Resolution& high = tc.resolutions[1];
        high.x1 = TILE_WIDTH;
        high.y1 = TILE_HEIGHT;
        high.num_bands = 3;
        // The band origins do not move the bands within the plane: a block's place there is its
        // distance from the band's corner plus the quadrant's offset. HH runs from 5 to 25 across
        // and needs four block columns, so it has 12 blocks where the other bands have 9, 39 in
        // all.
        MakeBand(high.bands[0], 1, 3, 2, LOW_WIDTH, LOW_HEIGHT, step_size);
        MakeBand(high.bands[1], 2, 1, 6, LOW_WIDTH, LOW_HEIGHT, step_size);
        MakeBand(high.bands[2], 3, 5, 5, LOW_WIDTH, LOW_HEIGHT, step_size);
        samples.assign(TILE_SAMPLES, 0);
        tc.samples = samples.data();
        params.components.resize(1);
        params.components[0].transform = transform;
        params.components[0].roi_shift = roi_shift;
    }
    std::vector<int32_t>& Samples() { return samples; }

    template <typename Visit>
    void ForEachBlock(Visit visit)
    {
        for (Resolution& r : tile.components[0].resolutions)
            for (int32_t b = 0; b < r.num_bands; ++b)
                for (CodeBlock& block : r.bands[b].precincts[0].code_blocks) visit(block);
    }

    // Hands every block its whole codeword as one segment.
    void SendEverything()
    {
        // Needs the tile to be encoded first, as it turns the encoder's pass count and codeword
        // length into what a decoder would have received. Blocks without passes get no segment and
        // so decode to zeros.
        ForEachBlock([](CodeBlock& block) {
            if (block.encoder.num_passes > 0) GiveSegment(block, block.encoder.num_passes, block.data_capacity);
        });
    }
};

TEST(TileBlocks, ReversibleTileRoundTripsAndBlocksSitInTheirBands)
{
    Tier1Context tier1;
    DataArena arena;
    SmallTile t(1);
    // Each quadrant of the plane gets its own magnitude range, which shows
    // in the bit-planes of the blocks that read it: LL 1, HL 2, LH 3, HH 4.
    std::mt19937 rng(12);
    for (int32_t y = 0; y < TILE_HEIGHT; ++y) {
        for (int32_t x = 0; x < TILE_WIDTH; ++x) {
            const int32_t quadrant = (x >= LOW_WIDTH ? 1 : 0) + (y >= LOW_HEIGHT ? 2 : 0);
            // Quadrant q draws magnitudes from 2^q to 2^(q+1) - 1, which have exactly q + 1 bits:
            // HH gets 8 to 15 and so 4 bit-planes. A driver that read a block from the wrong
            // quadrant would report a wrong count.
            const int32_t low = 1 << quadrant;
            int32_t v = std::uniform_int_distribution<int32_t>(low, 2 * low - 1)(rng);
            if (rng() % 3 == 0) v = 0;
            if (rng() % 2) v = -v;
            t.Samples()[static_cast<size_t>(y * TILE_WIDTH + x)] = v;
        }
    }
    const std::vector<int32_t> original = t.Samples();
    EncodeTileBlocks(tier1, arena, t.tile, t.params);
    const int32_t expected_planes[4] = {1, 2, 3, 4};  // by the tree's orientation
    // The tree numbers HL as 1 and LH as 2, and the block coder has these two the other way round.
    // The model is called directly and so needs the swapped number, while the position of the
    // block in the plane follows the tree's.
    const int32_t tier1_orientation[4] = {0, 2, 1, 3};
    for (int32_t level = 0; level < 2; ++level) {
        const Resolution& r = t.tile.components[0].resolutions[static_cast<size_t>(1 - level)];
        for (int32_t b = 0; b < r.num_bands; ++b) {
            const Band& band = r.bands[b];
            for (const CodeBlock& block : band.precincts[0].code_blocks) {
                SCOPED_TRACE(testing::Message() << "orientation " << band.orientation << " block at " << block.x0
                                                << "," << block.y0);
                EXPECT_EQ(block.num_bitplanes, expected_planes[band.orientation]);
                // The block's samples: high-pass bands follow the samples
                // of resolution 0.
                const int32_t x = block.x0 - band.x0 + (band.orientation % 2 == 1 ? LOW_WIDTH : 0);
                const int32_t y = block.y0 - band.y0 + (band.orientation >= 2 ? LOW_HEIGHT : 0);
                const int32_t width = block.x1 - block.x0;
                const int32_t height = block.y1 - block.y0;
                std::vector<int32_t> coefficients;
                for (int32_t j = 0; j < height; ++j)
                    for (int32_t i = 0; i < width; ++i)
                        coefficients.push_back(original[static_cast<size_t>((y + j) * TILE_WIDTH + x + i)] * 64);
                Coding c;
                c.orientation = tier1_orientation[band.orientation];
                c.level = level;
                const ModelCodeword model = reference::ModelEncodeBlock(coefficients, width, height, c.orientation);
                EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + block.data_capacity), model.bytes);
                ASSERT_EQ(block.encoder.num_passes, static_cast<int32_t>(model.distortions.size()));
                EXPECT_EQ(block.encoder.passes[block.encoder.num_passes - 1].distortion_decrease,
                          WeightedDistortions(model, c).back());
            }
        }
    }
    t.SendEverything();
    // The plane still holds the original samples after the encoding. Clearing it makes the
    // comparison show what the decoder wrote, and the same is done before the other tile decodings
    // here.
    std::fill(t.Samples().begin(), t.Samples().end(), 0);
    DecodeTileBlocks(tier1, t.tile, t.params);
    EXPECT_EQ(t.Samples(), original);
}

// Irreversible coefficients decoded down to bit-plane 0 come back in the
// middle of their quantisation interval: (|q| + 1/2) steps.
TEST(TileBlocks, IrreversibleTileComesBackWithinHalfAStep)
{
    Tier1Context tier1;
    DataArena arena;
    const int32_t step = 3 * 8192 / 2;  // 1.5
    SmallTile t(0, step);
    std::mt19937 rng(13);
    std::uniform_int_distribution<int32_t> sample(-200 * 8192, 200 * 8192);
    for (int32_t& v : t.Samples()) v = sample(rng);
    const std::vector<int32_t> original = t.Samples();
    EncodeTileBlocks(tier1, arena, t.tile, t.params);
    // With a step of 12288, a sample of 30000 is 2.44 steps and is coded as 2. It comes back as
    // 2.5 * 12288 = 30720, which is 720 away and within the half step of 6144.
    t.SendEverything();
    std::fill(t.Samples().begin(), t.Samples().end(), 0);
    DecodeTileBlocks(tier1, t.tile, t.params);
    for (size_t i = 0; i < original.size(); ++i) {
        // The encoder truncates towards zero (plus the 1/64 of the block's
        // fraction bits), so a sample under one step decodes as 0.
        const int64_t decoded = t.Samples()[i];
        if (decoded == 0) {
            EXPECT_LT(std::llabs(original[i]), step + step / 64) << i;
            continue;
        }
        // The remainder shows the middle directly: (|q| + 1/2) steps leave half a step, whatever q
        // is. The slack of step / 64 in the distance covers quantised values that were cut to six
        // fraction bits.
        EXPECT_EQ(std::llabs(decoded) % step, step / 2) << i;
        EXPECT_EQ(decoded < 0, original[i] < 0) << i;
        EXPECT_LE(std::llabs(decoded - original[i]), step / 2 + step / 64) << i;
    }
}

// When decoding stops after bit-plane 0's significance pass, only the
// coefficients that pass made significant (magnitude 1) reached bit-plane 0;
// the others keep the middle of their bit-plane-1 interval, a whole number of
// steps.
TEST(TileBlocks, IrreversibleMiddlesFollowTheLastDecodedPlane)
{
    Tier1Context tier1;
    DataArena arena;
    const int32_t step = 8192;
    SmallTile t(0, step);
    std::mt19937 rng(21);
    std::uniform_int_distribution<int32_t> sample(-40 * 8192, 40 * 8192);
    for (int32_t& v : t.Samples()) v = sample(rng);
    EncodeTileBlocks(tier1, arena, t.tile, t.params);
    int32_t truncated_blocks = 0;
    t.ForEachBlock([&](CodeBlock& block) {
        // Fewer than four passes means a single bit-plane, which has no significance pass to stop
        // after. Such a block gets no segment, so its samples come back as 0 and pass the check
        // below.
        if (block.encoder.num_passes < 4) return;
        // Drop bit-plane 0's refinement and clean-up passes.
        const int32_t kept = block.encoder.num_passes - 2;
        GiveSegment(block, kept, block.encoder.passes[kept - 1].rate);
        ++truncated_blocks;
    });
    ASSERT_GT(truncated_blocks, 0);
    std::fill(t.Samples().begin(), t.Samples().end(), 0);
    DecodeTileBlocks(tier1, t.tile, t.params);
    int32_t halves = 0;
    for (int32_t v : t.Samples()) {
        const int64_t m = std::llabs(v);
        // A magnitude of 6 or 7 steps that is known only down to plane 1 comes back as 7 steps,
        // the middle of 6 to 8, and leaves no remainder. A magnitude of 1 found in plane 0 lies
        // between 1 and 2 steps and comes back as 1.5.
        if (m % step != 0) {
            EXPECT_EQ(m, step + step / 2) << "only magnitude 1 gets the half step";
            ++halves;
        }
    }
    EXPECT_GT(halves, 0);
}

TEST(TileBlocks, RegionOfInterestShiftComesDown)
{
    Tier1Context tier1;
    DataArena arena;
    // An up-shifted codeword: background magnitudes below 2^s, region of
    // interest magnitudes scaled by 2^s. The decoder, told the shift, sees
    // the band's bit-planes plus s.
    const int32_t s = 5;
    SmallTile t(1, 8192, s);
    std::mt19937 rng(14);
    std::vector<int32_t> expected(TILE_SAMPLES);
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool interest = i % 3 == 0;
        int32_t v = std::uniform_int_distribution<int32_t>(interest ? 1 : 0, interest ? 40 : (1 << s) - 1)(rng);
        if (rng() % 2) v = -v;
        expected[i] = v;
        // With s = 5 the background reaches at most 31 and the smallest region magnitude is 32, so
        // the two never share a magnitude. That gap is how the decoder can tell them apart without
        // being sent the region's shape. The test does the scaling itself.
        t.Samples()[i] = interest ? v * (1 << s) : v;
    }
    EncodeTileBlocks(tier1, arena, t.tile, t.params);
    t.SendEverything();
    // The encoder counted the planes of the scaled values, but a decoder that knows the shift adds
    // s to the count it is given. A largest magnitude of 40 * 32 = 1280 takes 11 planes, so the
    // block has to announce 6; left at 11, it would be decoded as if it had 16.
    for (Resolution& r : t.tile.components[0].resolutions)
        for (int32_t b = 0; b < r.num_bands; ++b)
            for (CodeBlock& block : r.bands[b].precincts[0].code_blocks) block.num_bitplanes -= s;
    std::fill(t.Samples().begin(), t.Samples().end(), 0);
    DecodeTileBlocks(tier1, t.tile, t.params);
    EXPECT_EQ(t.Samples(), expected);
}

// Decoding that stops after bit-plane s, the lowest plane of the region of
// interest: every region coefficient has all its bits and comes back at the
// middle of its quantisation interval, (|q| + 1/2) steps, while the
// background (all of it below plane s) is still 0.
TEST(TileBlocks, IrreversibleRegionCoefficientsGetTheirMiddleOnceTheirPlanesAreIn)
{
    const int32_t s = 4;
    const int32_t step = 8192;
    SmallTile t(0, step, s);
    std::mt19937 rng(23);
    std::vector<int32_t> expected(TILE_SAMPLES);
    for (size_t i = 0; i < expected.size(); ++i) {
        const bool interest = i % 2 == 0;
        int32_t v = std::uniform_int_distribution<int32_t>(interest ? 1 : 0, interest ? 50 : (1 << s) - 1)(rng);
        const bool negative = rng() % 2 != 0;
        // Samples carry 13 fractional bits; a step of 1.0 codes v exactly.
        t.Samples()[i] = (negative ? -v : v) * (interest ? 1 << s : 1) * step;
        // (2v + 1) * step / 2 is (v + 1/2) steps in integers: v = 3 gives 7 * 4096 = 28672. A
        // region value decodes to this although the planes below s are not read, because those
        // planes hold none of its bits.
        expected[i] = interest ? (negative ? -1 : 1) * (2 * v + 1) * step / 2 : 0;
    }
    Tier1Context tier1;
    DataArena arena;
    EncodeTileBlocks(tier1, arena, t.tile, t.params);
    int32_t truncated_blocks = 0;
    t.ForEachBlock([&](CodeBlock& block) {
        const int32_t planes = block.num_bitplanes;
        // The count in planes still includes the shift and is what the choice of passes below
        // uses; the block itself is given the count without it, as the decoder adds s again.
        block.num_bitplanes -= s;
        if (planes <= s) {  // background only: nothing above plane s
            GiveSegment(block, 0, 0);
            return;
        }
        // Up to and including the clean-up pass of plane s.
        const int32_t kept = 3 * (planes - 1 - s) + 1;
        GiveSegment(block, kept, block.encoder.passes[kept - 1].rate);
        ++truncated_blocks;
    });
    ASSERT_GT(truncated_blocks, 0);
    std::fill(t.Samples().begin(), t.Samples().end(), 0);
    DecodeTileBlocks(tier1, t.tile, t.params);
    EXPECT_EQ(t.Samples(), expected);
}

// Trees built by BuildTileStructures: several tiles, image origins off the
// grid, explicit precincts, code-blocks of several shapes, both transforms.
struct TreeCase {
    const char* what;
    int32_t width, height, x0, y0;
    int32_t tile_width, tile_height;
    int32_t resolutions, cblk_width_exp, cblk_height_exp;
    int32_t precinct_exp;  // 0: no explicit precincts
    int32_t transform;
};

// The coder owns the tiles, the arena and the block coder's context, and one coder serves all the
// cases of a test. BuildTileStructures therefore also has to cope with the trees that the case
// before it left behind.
struct TreeTiles : ::testing::Test {
    TileCoder coder;
};

// The wavelet transform is left out: random coefficients go straight into the tile planes, so a
// failure points to the tree's geometry or to the block coding. The samples of the image only have
// to exist in the right number.
TEST_F(TreeTiles, EveryTileComesBackFromAllItsPasses)
{
    DataArena& arena = coder.arena;
    Tier1Context& tier1 = coder.tier1;
    const TreeCase cases[] = {
        {"one tile, the encoder's choices", 200, 120, 0, 0, 200, 120, 6, 6, 6, 0, 1},
        {"tiles clipped on every side", 150, 97, 3, 2, 64, 48, 4, 4, 3, 0, 1},
        {"explicit precincts, tall blocks", 131, 77, 0, 0, 131, 77, 3, 2, 7, 5, 1},
        {"1024 x 4 blocks", 1100, 20, 0, 0, 1100, 20, 2, 10, 2, 0, 1},
        {"irreversible, quantised", 120, 90, 1, 1, 60, 45, 3, 5, 5, 0, 0},
    };
    std::mt19937 rng(15);
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.what);
        Image image;
        image.x0 = c.x0;
        image.y0 = c.y0;
        image.x1 = c.x0 + c.width;
        image.y1 = c.y0 + c.height;
        image.num_components = 1;
        image.components.resize(1);
        image.components[0].precision = 8;
        image.components[0].samples.assign(size_t(c.width) * c.height, 0);
        CodingParameters params;
        params.tile_width = c.tile_width;
        params.tile_height = c.tile_height;
        // Tiles are counted from the grid's origin and not from the image's corner, so the image's
        // far edge is what gets rounded up. In the second case it lies at 3 + 150 = 153, and (153
        // + 63) / 64 = 3 tiles across; three more rows down make nine.
        params.tiles_wide = (image.x1 + c.tile_width - 1) / c.tile_width;
        params.tiles_high = (image.y1 + c.tile_height - 1) / c.tile_height;
        TileComponentParameters p;
        p.num_resolutions = c.resolutions;
        p.cblk_width_exp = c.cblk_width_exp;
        p.cblk_height_exp = c.cblk_height_exp;
        p.transform = c.transform;
        p.guard_bits = 2;
        // For the irreversible case the mantissa 1024 adds 1024 / 2048 to 1, and the exponent 8
        // equals the precision, which gives the step of 1.5 that the error bound below is written
        // for. A change here has to be carried over to that bound.
        for (StepSize& step : p.step_sizes) step = {c.transform == 1 ? 10 : 8, c.transform == 1 ? 0 : 1024};
        if (c.precinct_exp > 0) {
            p.coding_style = CODING_STYLE_PRECINCTS;
            for (int32_t r = 0; r < MAX_RESOLUTIONS; ++r) p.precinct_width_exp[r] = p.precinct_height_exp[r] = c.precinct_exp;
        }
        TileParameters tile_params;
        tile_params.num_layers = 1;
        tile_params.components.assign(1, p);
        params.tile_parameters.assign(size_t(params.tiles_wide) * params.tiles_high, tile_params);
        ASSERT_TRUE(RunArmed([&] { BuildTileStructures(coder, image, params); }));
        for (size_t t = 0; t < coder.tiles.size(); ++t) {
            CodedTile& tile = coder.tiles[t];
            // The tree has no sample memory of its own: tc.samples may be used between this call
            // and ReleaseTilePlanes at the end of the loop body. Releasing each tile before the
            // next keeps one plane in use at a time.
            AcquireTilePlanes(coder, tile);
            TileComponent& tc = tile.components[0];
            const size_t n = size_t(tc.x1 - tc.x0) * (tc.y1 - tc.y0);
            // Reversible: integer coefficients; irreversible: 13 fractional bits.
            std::uniform_int_distribution<int32_t> value(c.transform == 1 ? -3000 : -40 * 8192,
                                                         c.transform == 1 ? 3000 : 40 * 8192);
            std::vector<int32_t> original(n);
            for (int32_t& v : original) v = rng() % 4 == 0 ? 0 : value(rng);
            std::copy(original.begin(), original.end(), tc.samples);
            ASSERT_TRUE(RunArmed([&] { EncodeTileBlocks(tier1, arena, tile, params.tile_parameters[t]); }));
            int32_t blocks = 0;
            for (Resolution& r : tc.resolutions)
                for (int32_t b = 0; b < r.num_bands; ++b)
                    for (Precinct& precinct : r.bands[b].precincts)
                        for (CodeBlock& block : precinct.code_blocks) {
                            GiveSegment(block, block.encoder.num_passes, block.data_capacity);
                            ++blocks;
                        }
            EXPECT_GT(blocks, 0);
            std::fill(tc.samples, tc.samples + n, 0);
            ASSERT_TRUE(RunArmed([&] { DecodeTileBlocks(tier1, tile, params.tile_parameters[t]); }));
            const int64_t step = c.transform == 1 ? 0 : 3 * 8192 / 2;
            for (size_t i = 0; i < n; ++i) {
                if (c.transform == 1)
                    ASSERT_EQ(tc.samples[i], original[i]) << "tile " << t << " sample " << i;
                else
                    ASSERT_LT(std::llabs(int64_t{tc.samples[i]} - original[i]), step + step / 64)
                        << "tile " << t << " sample " << i;
            }
            ReleaseTilePlanes(tile);
        }
    }
}

TEST(TileBlocks, ABlockOutsideItsPlaneIsRefused)
{
    Tier1Context tier1;
    DataArena arena;
    SmallTile t(1);
    // The first HH block is 3 columns wide and starts at column 20 of the plane. With 40 more
    // columns it would end at column 63 of a plane of 40, so reading it or writing it back would
    // run over the row's end. Both drivers have to escape.
    t.tile.components[0].resolutions[1].bands[2].precincts[0].code_blocks[0].x1 += 40;
    EXPECT_FALSE(RunArmed([&] { EncodeTileBlocks(tier1, arena, t.tile, t.params); }));
    EXPECT_FALSE(RunArmed([&] { DecodeTileBlocks(tier1, t.tile, t.params); }));
}

}  // namespace
}  // namespace korvax

namespace korvax {
namespace {

// Holds copies of a block's results instead of a reference to the block, because the tests code
// the same block again and the new run replaces its passes and its data.
struct KeptCoding {
    int32_t num_passes = 0;
    std::vector<int32_t> rates;
    std::vector<double> distortions;
    std::vector<uint8_t> bytes;
};

KeptCoding KeptOf(const CodeBlock& block)
{
    KeptCoding kept;
    kept.num_passes = block.encoder.num_passes;
    for (int32_t n = 0; n < block.encoder.num_passes; ++n) {
        kept.rates.push_back(block.encoder.passes[n].rate);
        kept.distortions.push_back(block.encoder.passes[n].distortion_decrease);
    }
    kept.bytes.assign(block.data, block.data + block.data_capacity);
    return kept;
}

// Signed magnitudes of every size up to 2^bits, most of them small (with
// 13 fractional bits for the 9/7 path, transform 0).
void FillMostlySmall(SmallTile& t, int32_t transform, uint32_t seed, int32_t bits)
{
    std::mt19937 rng(seed);
    for (int32_t& v : t.Samples()) {
        // A random number of up to bits bits is shifted down by a random 0 to bits - 1 places,
        // which makes small magnitudes common and still reaches the full range: 3000 shifted by 5
        // is 93. The left operand of a shift is evaluated first since C++17, so the two draws have
        // a fixed order. bits must be at least 1.
        v = static_cast<int32_t>(rng() % (1u << bits)) >> (rng() % static_cast<uint32_t>(bits));
        if (rng() % 2) v = -v;
    }
    if (transform == 0)
        for (int32_t& v : t.Samples()) v *= 64;
}

// The plane sums in closed form, with four and with eight cells at a time,
// are those of the distortion tables coefficient by coefficient: for blocks
// of odd widths and partial stripes, magnitudes of every size and sign.
TEST(TileBlocks, PlaneSumsAreThoseOfTheDistortionTables)
{
    const Tier1Tables& tables = TIER1_TABLES;
    Tier1Context tier1;
    std::mt19937 rng(5);
    int32_t wide_checked = 0;
    // The shapes leave rests for both lane counts: widths 7, 33 and 5 are multiples of neither 4
    // nor 8, and heights 13, 6, 3 and 255 (1023 / 4 in integers) end in a stripe of fewer than
    // four rows.
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{
             {64, 64}, {7, 13}, {1, 1}, {33, 6}, {4, 1023 / 4}, {1024, 3}, {5, 4}}) {
        std::vector<int32_t> samples(static_cast<size_t>(width) * height);
        for (int32_t& v : samples) {
            // The extra shift by the fraction bits leaves room for the load, which shifts the
            // sample up again by as many places; without it the large values would not fit in 32
            // bits.
            v = static_cast<int32_t>(rng() >> (rng() % 32)) >> BLOCK_FRACTION_BITS;
            if (rng() % 2) v = -v;
        }
        LoadShiftedBlock(tier1.workspace, width, height, samples.data(), width, BLOCK_FRACTION_BITS);
        PlaneTotals expected[MEASURED_PLANES] = {};
        for (const int32_t v : samples) {
            const uint32_t m = SignMagnitude(static_cast<int32_t>(static_cast<uint32_t>(v) << BLOCK_FRACTION_BITS)) &
                               0x7FFFFFFFu;
            for (int32_t p = 0; p < MEASURED_PLANES; ++p) {
                // Bits 0 to 5 are fraction, so after the shift by p bit 6 is the one coded in
                // plane p. From 128 up a higher bit is set and the coefficient is refined; from 64
                // to 127 it becomes significant here; below that it adds nothing. For m = 200,
                // plane 0 refines with entry 200 & 127 = 72, plane 1 counts entry 100 as newly
                // significant, and plane 2 sees 50 and adds nothing.
                const uint32_t t = m >> p;
                if (t >= 128)
                    expected[p].refined += p == 0 ? tables.refinement_distortion_lowest[t & 127]
                                                  : tables.refinement_distortion[t & 127];
                else if (t >= 64)
                    expected[p].newly += p == 0 ? tables.significance_distortion_lowest[t & 127]
                                                : tables.significance_distortion[t & 127];
            }
        }
        PlaneTotals four[MEASURED_PLANES] = {};
        PlaneTotals wide[MEASURED_PLANES] = {};
        SumPlanesFourLanes(tier1.workspace, MEASURED_PLANES, four);
        // The return value tells whether the eight-lane sums ran at all. When it is false, the
        // array still holds its zeros and must not be compared.
        const bool has_wide = SumPlanesWide(tier1.workspace, MEASURED_PLANES, wide);
        for (int32_t p = 0; p < MEASURED_PLANES; ++p) {
            SCOPED_TRACE(testing::Message() << width << " x " << height << " plane " << p);
            EXPECT_EQ(four[p].newly, expected[p].newly);
            EXPECT_EQ(four[p].refined, expected[p].refined);
            if (!has_wide) continue;
            EXPECT_EQ(wide[p].newly, expected[p].newly);
            EXPECT_EQ(wide[p].refined, expected[p].refined);
            ++wide_checked;
        }
    }
    // The skip comes after the four-lane sums have been compared, so their failures are still
    // reported. Marking the test as skipped shows that the eight-lane half was not exercised,
    // which a plain pass would hide.
    if (wide_checked == 0) GTEST_SKIP() << "no eight-lane sums on this processor or build (four lanes checked)";
}

// Every block of a small tile of FillMostlySmall samples coded in one go
// and kept, handed to visit(tier1, arena, tile, listed block, its coding).
template <typename Visit>
void ForEachBlockCodedWhole(int32_t transform, uint32_t seed, int32_t bits, Visit visit)
{
    Tier1Context tier1;
    DataArena arena;
    SmallTile t(transform, 8192 * 4);
    FillMostlySmall(t, transform, seed, bits);
    ListTileBlocks(t.tile, t.params, tier1.blocks);
    // The loop runs over a copy because visit receives tier1 itself and codes with it; a call that
    // changed tier1.blocks would otherwise pull the list away from under the loop.
    const std::vector<TileBlock> blocks = tier1.blocks;
    for (const TileBlock& listed : blocks) {
        BlockProgress whole;
        // A stop at plane 0 codes every plane, so whole.plane ends at 0, with nothing left to go
        // on with. The coding is copied by KeptOf before visit runs, which is why a visitor may
        // code the block again.
        EncodeBlockPart(tier1, listed, t.params, whole, 0);
        KeepBlockPart(tier1, arena, *listed.block, whole, 1);
        EXPECT_EQ(whole.plane, 0);
        visit(tier1, arena, t, listed, KeptOf(*listed.block));
    }
}

// A block coded down to some bit-planes and then on (from where it stopped,
// once or twice) ends with the passes, rates, distortions and codeword of
// coding it in one go, and every stop keeps the rates and distortions of
// the passes it coded.
TEST(TileBlocks, BlocksThatStopAndGoOnCodeAsInOneGo)
{
    for (const int32_t transform : {0, 1}) {
        int32_t resumed = 0;
        ForEachBlockCodedWhole(transform, 31, 12, [&](Tier1Context& tier1, DataArena& arena, SmallTile& t,
                                                      const TileBlock& listed, const KeptCoding& expected) {
            CodeBlock& block = *listed.block;
            for (const std::vector<int32_t>& stops :
                 std::vector<std::vector<int32_t>>{{1, 0}, {3, 0}, {5, 2, 0}, {9, 4, 1, 0}}) {
                SCOPED_TRACE(testing::Message() << "transform " << transform << " block at " << block.x0 << ","
                                                << block.y0 << " first stop " << stops[0]);
                // A new progress makes the first stop code the block from its top plane again.
                // Within one list of stops the same progress has to be handed on, as it holds the
                // state from which the next part continues.
                BlockProgress progress;
                for (const int32_t stop : stops) {
                    const bool going_on = progress.plane > 0;
                    EncodeBlockPart(tier1, listed, t.params, progress, stop);
                    KeepBlockPart(tier1, arena, block, progress, 1);
                    resumed += going_on ? 1 : 0;
                    ASSERT_LE(block.encoder.num_passes, expected.num_passes);
                    for (int32_t n = 0; n < block.encoder.num_passes; ++n) {
                        // The comparison is made at every stop and not just at the end: a rate
                        // must already be final when its pass is kept, although the codeword has
                        // not been completed, or rate allocation would work with numbers that
                        // change later.
                        EXPECT_EQ(block.encoder.passes[n].rate, expected.rates[n]) << "pass " << n;
                        EXPECT_EQ(block.encoder.passes[n].distortion_decrease, expected.distortions[n]) << "pass " << n;
                    }
                    if (progress.plane > 0 && progress.mq.written > 0) {
                        // The final bytes so far are those of the whole codeword.
                        ASSERT_LE(progress.mq.written, static_cast<int32_t>(expected.bytes.size()));
                        // mq.written counts the bytes that later passes no longer change, which is
                        // fewer than the block may hold at a stop. The bytes behind them belong to
                        // an unfinished codeword and may differ, so the comparison ends there.
                        const auto differ = std::mismatch(block.data, block.data + progress.mq.written, expected.bytes.begin());
                        EXPECT_TRUE(differ.first == block.data + progress.mq.written)
                            << "byte " << (differ.first - block.data) << " of " << progress.mq.written << " final, "
                            << expected.bytes.size() << " in all";
                    }
                }
                EXPECT_EQ(progress.plane, 0);
                const KeptCoding got = KeptOf(block);
                EXPECT_EQ(got.num_passes, expected.num_passes);
                EXPECT_TRUE(got.bytes == expected.bytes);
            }
        });
        EXPECT_GT(resumed, 20) << "too few blocks went on from a stop";
    }
}

// The distortions MeasurePlanes reads from the magnitudes of a stopped block
// are those its uncoded passes add when coded: per bit-plane, of its
// significance and clean-up passes together and of its refinement pass; the
// bounds hold every one of them and their sum.
TEST(TileBlocks, MeasuredPlanesAreTheDistortionsOfTheUncodedPasses)
{
    for (const int32_t transform : {0, 1}) {
        int32_t measured_planes = 0;
        ForEachBlockCodedWhole(transform, 47, 16, [&](Tier1Context& tier1, DataArena&, SmallTile& t,
                                                      const TileBlock& listed, const KeptCoding& all) {
            const CodeBlock& block = *listed.block;
            const int32_t planes = block.num_bitplanes;
            auto before = [&](int32_t n) { return n == 0 ? 0.0 : all.distortions[static_cast<size_t>(n - 1)]; };
            // Kept distortions are totals, so the share of one pass is the difference to the pass
            // before it, and for pass 0 the total itself.
            auto added = [&](int32_t n) { return all.distortions[static_cast<size_t>(n)] - before(n); };
            for (const int32_t stop : {1, 2, 4, 7}) {
                BlockProgress progress;
                EncodeBlockPart(tier1, listed, t.params, progress, stop);
                if (progress.plane <= 0) continue;
                PlaneDistortions measured;
                MeasurePlanes(tier1, listed, t.params, progress.plane, measured);
                ASSERT_EQ(measured.planes, progress.plane);
                const UncodedBounds bounds = BoundUncodedPasses(measured, progress.plane);
                // Each difference of two totals carries a rounding error in proportion to the
                // totals, not to the small difference. The tolerance therefore follows the block's
                // largest total, with a floor for blocks of little distortion.
                const double tolerance = 1e-9 * std::max(1.0, all.distortions.back());
                double rest = 0.0;
                for (int32_t p = 0; p < progress.plane; ++p) {
                    SCOPED_TRACE(testing::Message() << "transform " << transform << " block at " << block.x0 << ","
                                                    << block.y0 << " stop " << stop << " plane " << p);
                    // This is the index of the plane's significance pass, the inverse of
                    // PlaceOfPass: with 5 planes, p = 3 gives 1 and p = 0 gives 10. The refinement
                    // and clean-up passes are the next two. The formula does not hold for the top
                    // plane, which has a clean-up pass alone.
                    const int32_t significance = 1 + 3 * (planes - 2 - p);
                    // The significance and clean-up passes are added together because which of
                    // them finds a coefficient depends on its neighbours' states, while the
                    // magnitudes tell only in which plane it becomes significant. Refinement needs
                    // no such split.
                    const double newly = added(significance) + added(significance + 2);
                    const double refined = added(significance + 1);
                    EXPECT_NEAR(measured.newly[p], newly, tolerance);
                    EXPECT_NEAR(measured.refined[p], refined, tolerance);
                    for (int32_t k = 0; k < 3; ++k) {
                        // pass_high and pass_low apply to a single pass, whichever of the three it
                        // is, so they have to hold for the two halves of newly separately. The
                        // bound on rest is checked after the loop against the sum over all uncoded
                        // planes.
                        EXPECT_LE(added(significance + k), bounds.pass_high + tolerance);
                        EXPECT_GE(added(significance + k), bounds.pass_low - tolerance);
                    }
                    rest += newly + refined;
                    ++measured_planes;
                }
                EXPECT_GE(bounds.rest + tolerance, rest);
            }
        });
        EXPECT_GT(measured_planes, 100) << "too few planes measured";
    }
}

}  // namespace
}  // namespace korvax
