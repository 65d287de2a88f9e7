// Whole tiles through EncodeTile and DecodeTile: lossless round trips, the
// budget sweep, short data, level shift and clamping, image origins away
// from (0, 0), several tiles and refused parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/escape.h"
#include "common/params.h"
#include "tile/pipeline.h"
#include "tile/tree.h"

namespace korvax {
namespace {

// The tests fill this by position, so reordering or inserting a field silently changes their
// tables. Trailing fields that are left out keep the defaults: {0, 0, 64, 64, 1, 8} is an 8-bit
// grey image with 6 resolutions on the reversible path.
struct Geometry {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // image on the reference grid
    int32_t num_components = 1;
    int32_t precision = 8;
    int32_t is_signed = 0;
    int32_t num_resolutions = 6;
    int32_t transform = 1;  // 1 reversible 5/3, 0 irreversible 9/7
    int32_t use_mct = 0;
    int32_t tile_width = 0, tile_height = 0;  // 0: one tile over the image
    int32_t grid_x0 = 0, grid_y0 = 0;
    int32_t dx1 = 1;  // horizontal sub-sampling of components 1 and up
};

// Returns a zeroed image, used both as the canvas for FillPicture and as the target for decoding.
// Since the size comes from the geometry alone, an original and its decoded image can be compared
// index by index.
Image MakeImage(const Geometry& g)
{
    Image image;
    image.x0 = g.x0;
    image.y0 = g.y0;
    image.x1 = g.x1;
    image.y1 = g.y1;
    image.num_components = g.num_components;
    image.components.resize(g.num_components);
    for (int32_t c = 0; c < g.num_components; ++c) {
        ImageComponent& ic = image.components[c];
        // The sub-sampling is set before the planes are sized, because ComponentWidth reads the
        // component through image.
        ic.dx = c == 0 ? 1 : g.dx1;
        ic.precision = g.precision;
        ic.is_signed = g.is_signed;
        ic.samples.assign(static_cast<size_t>(ComponentWidth(image, c)) * ComponentHeight(image, c),
                          0);
    }
    return image;
}

// The encoder's choices (64 x 64 code-blocks, 2 guard bits, LRCP, no
// precinct sizes); step sizes without quantisation on the reversible path
// and a fine scalar step on the irreversible one.
CodingParameters MakeParameters(const Geometry& g, const std::vector<int32_t>& budgets)
{
    CodingParameters cp;
    cp.grid_x0 = g.grid_x0;
    cp.grid_y0 = g.grid_y0;
    // The default size is measured from the grid origin, not from the image origin, so that one
    // tile reaches x1. An image from 5 to 69 on a grid at 0 gets a tile 69 wide, not 64.
    cp.tile_width = g.tile_width ? g.tile_width : g.x1 - g.grid_x0;
    cp.tile_height = g.tile_height ? g.tile_height : g.y1 - g.grid_y0;
    // Rounds up so that a partial last tile counts. With x1 = 69, a grid origin of 2 and 16-wide
    // tiles, (67 + 15) / 16 gives 5 tiles.
    cp.tiles_wide = (g.x1 - g.grid_x0 + cp.tile_width - 1) / cp.tile_width;
    cp.tiles_high = (g.y1 - g.grid_y0 + cp.tile_height - 1) / cp.tile_height;
    TileParameters tp;
    tp.num_layers = static_cast<int32_t>(budgets.size());
    // One layer per budget, in the order given; the list must fit the layer_budgets array.
    for (size_t l = 0; l < budgets.size(); ++l) tp.layer_budgets[l] = budgets[l];
    tp.use_mct = g.use_mct;
    tp.components.resize(g.num_components);
    for (TileComponentParameters& tcp : tp.components) {
        tcp.num_resolutions = g.num_resolutions;
        tcp.cblk_width_exp = tcp.cblk_height_exp = 6;
        tcp.transform = g.transform;
        tcp.quant_style = g.transform == 1 ? 0 : 2;
        tcp.guard_bits = 2;
        // The lowest resolution has one band and each further one adds three, so 6 resolutions
        // give 16 bands and a single resolution gives 1.
        for (int32_t b = 0; b < 3 * g.num_resolutions - 2; ++b) {
            // Band 0 is LL; after it the orientations repeat 1, 2, 3, so band 4 is again
            // orientation 1.
            const int32_t orientation = b == 0 ? 0 : (b - 1) % 3 + 1;
            // The reversible wavelet widens the range by one bit for each high-pass direction. An
            // 8-bit component gets exponents 8 for LL, 9 for HL and LH, and 10 for HH.
            const int32_t gain = g.transform == 0 ? 0
                                                  : (orientation == 0   ? 0
                                                     : orientation == 3 ? 2
                                                                        : 1);
            // Irreversible: a step of 1/8 of a sample unit in every band.
            tcp.step_sizes[b] =
                g.transform == 1 ? StepSize{g.precision + gain, 0} : StepSize{g.precision + 3, 0};
        }
    }
    // Each tile gets its own copy, so a test can alter the parameters of one tile without touching
    // the others.
    cp.tile_parameters.assign(static_cast<size_t>(cp.tiles_wide) * cp.tiles_high, tp);
    return cp;
}

// A smooth picture with texture and noise, within the component's range.
void FillPicture(Image& image, uint32_t seed)
{
    // A fixed seed makes the picture repeatable. One number is drawn per sample in component, row,
    // column order, so changing the loop order changes the picture.
    std::mt19937 rng(seed);
    for (int32_t c = 0; c < image.num_components; ++c) {
        ImageComponent& ic = image.components[c];
        const int32_t w = ComponentWidth(image, c), h = ComponentHeight(image, c);
        // The span from lowest to highest value: for signed 12-bit, top is 4095 and low is -2048,
        // so v = 1 would land on 2047.
        const double top = std::ldexp(1.0, ic.precision) - 1;
        const double low = ic.is_signed ? -std::ldexp(1.0, ic.precision - 1) : 0.0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // The terms stay between 0.2 and 0.95, so the picture keeps clear of both ends of
                // the range; the clamp below matters if the weights are raised.
                double v = 0.5 + 0.3 * std::sin(0.11 * x + 0.7 * c) * std::cos(0.07 * y) +
                           0.1 * ((x / 8 + y / 8) % 2) + 0.05 * (rng() % 1000) / 1000.0;
                v = std::fmin(std::fmax(v, 0.0), 1.0);
                ic.samples[static_cast<size_t>(y) * w + x] = static_cast<int32_t>(low + v * top);
            }
        }
    }
}

// Pools the squared differences of all components before dividing, so a sub-sampled component
// weighs less. The sizes are taken from a, and b must have at least as many components and
// samples.
double MeanSquaredError(const Image& a, const Image& b)
{
    double sum = 0.0;
    size_t n = 0;
    for (int32_t c = 0; c < a.num_components; ++c) {
        for (size_t i = 0; i < a.components[c].samples.size(); ++i) {
            // The first operand is converted before subtracting, so the difference of two distant
            // 32-bit samples cannot overflow.
            const double d =
                static_cast<double>(a.components[c].samples[i]) - b.components[c].samples[i];
            sum += d * d;
        }
        n += a.components[c].samples.size();
    }
    return n ? sum / n : 0.0;
}

// Carries the encoded tiles from Encode to Decode. Both build their structures in the same coder,
// and Decode leaves its own in place, so a test calls Release before it builds again.
class PipelineTest : public ::testing::Test {
protected:
    TileCoder coder;
    // Runs even when an ASSERT ends a test early. It often follows a Release made by the test
    // itself, so freeing must tolerate a coder that holds nothing.
    void TearDown() override { Release(); }

    // Encodes every tile of a copy of the image (EncodeTile works on the
    // planes in place) into its own buffer; false when the escape came.
    bool Encode(const Image& original, CodingParameters& cp, int32_t capacity)
    {
        Image image = original;
        // Drops the tiles of an earlier run; after a failure the list holds just the tiles
        // finished before the escape.
        tiles_.clear();
        BuildTileStructures(coder, image, cp);
        const int32_t count = cp.tiles_wide * cp.tiles_high;
        for (int32_t t = 0; t < count; ++t) {
            std::vector<uint8_t> out(capacity);
            int32_t n = 0;
            // An escape abandons the lambda before n is assigned. This return also skips the
            // Release below, so the structures stay in the coder until the caller or TearDown
            // frees them.
            if (!RunArmed([&] { n = EncodeTile(coder, t, out.data(), capacity); })) return false;
            // Trims the buffer to the bytes written, so the size of an entry is the coded length
            // that Decode and TotalBytes use.
            out.resize(n);
            tiles_.push_back(out);
        }
        Release();
        return true;
    }

    // Decodes the tiles' data (each cut to at most keep[t] bytes) into a
    // zeroed image of the same geometry; false when the escape came.
    bool Decode(Image& image, CodingParameters& cp, const std::vector<int32_t>& keep = {})
    {
        BuildTileStructures(coder, image, cp);
        for (size_t t = 0; t < tiles_.size(); ++t) {
            // An empty keep means whole tiles; otherwise it needs one entry per tile, since it is
            // indexed by t. Limits above the coded length have no effect.
            const int32_t n =
                keep.empty() ? static_cast<int32_t>(tiles_[t].size())
                             : std::min<int32_t>(keep[t], static_cast<int32_t>(tiles_[t].size()));
            // A false result does not mean an untouched image: when data runs out, the samples
            // reconstructed so far are already in the planes, and the cut-data test reads them.
            if (!RunArmed([&] { DecodeTile(coder, tiles_[t].data(), n, static_cast<int32_t>(t)); }))
                return false;
        }
        return true;
    }

    // A reversible picture coded with room (as budget and capacity) for every
    // pass comes back sample for sample.
    void CheckLossless(const Geometry& g, int32_t room)
    {
        Image original = MakeImage(g);
        FillPicture(original, 7);
        CodingParameters cp = MakeParameters(g, {room});
        // The room serves as layer budget and as buffer size. An ASSERT here leaves only this
        // helper, so the loop in the calling test goes on to its next case.
        ASSERT_TRUE(Encode(original, cp, room));
        Image decoded = MakeImage(g);
        ASSERT_TRUE(Decode(decoded, cp));
        for (int32_t k = 0; k < g.num_components; ++k) {
            // Compares whole planes, so a tile written to the wrong place shows up as well as a
            // wrong value.
            EXPECT_EQ(decoded.components[k].samples, original.components[k].samples)
                << "component " << k;
        }
        Release();
    }

    void Release()
    {
        FreeTileStructures(coder);
    }

    size_t TotalBytes() const
    {
        size_t n = 0;
        for (const auto& t : tiles_) n += t.size();
        return n;
    }

    // One entry per tile, in tile index order. Release does not clear it, so one encode can be
    // decoded several times with different cuts.
    std::vector<std::vector<uint8_t>> tiles_;
};

struct LosslessCase {
    const char* what;
    Geometry g;
};

TEST_F(PipelineTest, ReversibleTilesWithRoomForEveryPassAreExact)
{
    const LosslessCase cases[] = {
        {"8-bit grey 64 x 64", {0, 0, 64, 64, 1, 8}},
        {"8-bit RGB 100 x 37", {0, 0, 100, 37, 3, 8, 0, 6, 1, 1}},
        {"16-bit RGB 70 x 129", {0, 0, 70, 129, 3, 16, 0, 5, 1, 1}},
        {"16-bit grey 200 x 3", {0, 0, 200, 3, 1, 16, 0, 4}},
        {"signed 12-bit 45 x 45", {0, 0, 45, 45, 1, 12, 1, 3}},
        {"one sample", {0, 0, 1, 1, 1, 8, 0, 6}},
        {"no wavelet levels", {0, 0, 19, 23, 3, 8, 0, 1, 1, 1}},
        {"RGB without component transform", {0, 0, 40, 40, 3, 8, 0, 3, 1, 0}},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Four bytes per sample is twice the raw size of 16-bit data, and the constant covers
        // packet overhead on tiny images: the one-sample case gets 4 + 4096 = 4100 bytes.
        CheckLossless(c.g, (c.g.x1 - c.g.x0) * (c.g.y1 - c.g.y0) * c.g.num_components * 4 + 4096);
    }
}

TEST_F(PipelineTest, BudgetSweepStaysWithinBudgetAndErrorFalls)
{
    const Geometry g{0, 0, 96, 80, 3, 8, 0, 5, 1, 1};
    Image original = MakeImage(g);
    FillPicture(original, 11);
    // Larger than any error these images can give, so the first budget passes the comparison.
    double previous = 1e300;
    // The budgets must rise, because each error is compared with the one before. The last is over
    // four times the 96 * 80 * 3 = 23040 raw bytes.
    for (int32_t budget : {60, 150, 400, 1000, 2500, 6000, 15000, 40000, 100000}) {
        SCOPED_TRACE(::testing::Message() << "budget " << budget);
        CodingParameters cp = MakeParameters(g, {budget});
        // The buffer is larger than each budget, so it is the budget that limits the output.
        ASSERT_TRUE(Encode(original, cp, 200000));
        EXPECT_LE(TotalBytes(), static_cast<size_t>(budget));
        Image decoded = MakeImage(g);
        ASSERT_TRUE(Decode(decoded, cp));
        const double error = MeanSquaredError(original, decoded);
        // Equality is allowed because two budgets that both hold the complete tile give the same
        // error of zero.
        EXPECT_LE(error, previous);
        previous = error;
        Release();
    }
    EXPECT_EQ(previous, 0.0) << "the largest budget holds every pass";
}

TEST_F(PipelineTest, BudgetTooSmallForThePacketsFails)
{
    const Geometry g{0, 0, 32, 32, 1, 8, 0, 3};
    Image original = MakeImage(g);
    FillPicture(original, 3);
    for (int32_t budget : {0, 1, 2}) {
        CodingParameters cp = MakeParameters(g, {budget});
        // The buffer has 1000 bytes to spare, so the failure comes from the budget, which cannot
        // hold even the packet headers.
        EXPECT_FALSE(Encode(original, cp, 1000)) << "budget " << budget;
        // A failed Encode returns before its own Release, so the structures are freed here before
        // the next budget builds them again.
        Release();
    }
}

TEST_F(PipelineTest, CutDataStillReconstructsThenEscapes)
{
    const Geometry g{0, 0, 64, 48, 3, 8, 0, 4, 1, 1};
    Image original = MakeImage(g);
    FillPicture(original, 5);
    CodingParameters cp = MakeParameters(g, {100000});
    ASSERT_TRUE(Encode(original, cp, 100000));
    const int32_t full = static_cast<int32_t>(tiles_[0].size());

    Image flat = MakeImage(g);
    // With no bytes the decode escapes, yet it still fills the planes. Zero coefficients plus the
    // level shift of unsigned 8-bit samples, 2^7, give 128 everywhere.
    ASSERT_FALSE(Decode(flat, cp, {0}));
    for (const ImageComponent& ic : flat.components) {
        for (int32_t v : ic.samples) ASSERT_EQ(v, 128) << "no packet: every coefficient is zero";
    }
    Release();

    // The flat image is the worst case that the first cut has to improve on.
    double previous = MeanSquaredError(original, flat);
    // The cuts must grow, since each error has to be strictly below the last. Even full - 1 must
    // escape and leave some error, so the final byte is shown to matter.
    for (int32_t keep : {full / 8, full / 2, full - 1}) {
        SCOPED_TRACE(::testing::Message() << keep << " of " << full << " bytes");
        Image partial = MakeImage(g);
        EXPECT_FALSE(Decode(partial, cp, {keep}));
        const double error = MeanSquaredError(original, partial);
        EXPECT_LT(error, previous);
        EXPECT_GT(error, 0.0);
        previous = error;
        Release();
    }
}

TEST_F(PipelineTest, ImportShiftsInPlaceWhenTheTileIsTheImage)
{
    TileCoder coder;
    struct Case {
        int32_t transform;
        int32_t is_signed;
        int32_t sample;
        int32_t imported;
    };
    // Unsigned 8-bit samples lose 128 and signed ones are left as they are. The irreversible path
    // also scales by 8192, so 200 becomes (200 - 128) * 8192.
    const Case cases[] = {
        {1, 0, 0, -128},        {1, 0, 255, 127},       {1, 1, -128, -128},
        {0, 0, 200, 72 * 8192}, {0, 0, 0, -128 * 8192},
    };
    for (const Case& c : cases) {
        // One resolution and no component transform: after EncodeTile the
        // image plane holds the imported samples.
        const Geometry g{0, 0, 8, 4, 1, 8, c.is_signed, 1, c.transform};
        Image image = MakeImage(g);
        for (int32_t& v : image.components[0].samples) v = c.sample;
        CodingParameters cp = MakeParameters(g, {100000});
        BuildTileStructures(coder, image, cp);
        std::vector<uint8_t> out(100000);
        // EncodeTile is called directly because the fixture's Encode works on a copy, and this
        // test has to look at the plane the encoder changed.
        ASSERT_TRUE(RunArmed([&] { EncodeTile(coder, 0, out.data(), static_cast<int32_t>(out.size())); }));
        for (int32_t v : image.components[0].samples)
            ASSERT_EQ(v, c.imported) << "sample " << c.sample;
        Release();
    }
}

TEST_F(PipelineTest, ExportClampsToTheComponentRange)
{
    struct Case {
        int32_t precision;
        int32_t is_signed;
        int32_t low;
        int32_t high;
    };
    for (const Case& c : {Case{8, 0, 0, 255}, Case{8, 1, -128, 127}, Case{12, 0, 0, 4095}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.precision << (c.is_signed ? " signed" : " unsigned"));
        // Squares at the two extremes, coded lossily on the irreversible
        // path, come back with ringing and noise on both sides of each bound.
        const Geometry g{0, 0, 64, 64, 1, c.precision, c.is_signed, 4, 0};
        Image original = MakeImage(g);
        // Squares of 16 x 16 on a plane 64 wide: sample 16 is in column 16 of row 0, sum 1, so
        // high; sample 1040 is in column 16 of row 16, sum 2, so low.
        for (size_t i = 0; i < original.components[0].samples.size(); ++i)
            original.components[0].samples[i] =
                ((i % 64) / 16 + (i / 64) / 16) % 2 ? c.high : c.low;
        // 1500 bytes for 4096 samples is under 3 bits each, coarse enough to push values past the
        // bounds before clamping.
        CodingParameters cp = MakeParameters(g, {1500});
        ASSERT_TRUE(Encode(original, cp, 100000));
        Image decoded = MakeImage(g);
        ASSERT_TRUE(Decode(decoded, cp));
        int32_t seen_low = INT32_MAX, seen_high = INT32_MIN;
        for (int32_t v : decoded.components[0].samples) {
            seen_low = std::min(seen_low, v);
            seen_high = std::max(seen_high, v);
        }
        // Equality checks two things: a lower value would mean a missing clamp, and a higher one
        // that the bound was never reached.
        EXPECT_EQ(seen_low, c.low);
        EXPECT_EQ(seen_high, c.high);
        Release();
    }
}

TEST_F(PipelineTest, IrreversiblePathStaysClose)
{
    const Geometry g{0, 0, 80, 64, 3, 8, 0, 5, 0, 1};
    Image original = MakeImage(g);
    FillPicture(original, 9);
    CodingParameters cp = MakeParameters(g, {200000});
    ASSERT_TRUE(Encode(original, cp, 200000));
    Image decoded = MakeImage(g);
    ASSERT_TRUE(Decode(decoded, cp));
    // Steps of 1/8 of a sample unit keep the error within the rounding of
    // the fixed-point path.
    EXPECT_LT(MeanSquaredError(original, decoded), 1.0);
}

TEST_F(PipelineTest, OriginsAwayFromZeroAndSeveralTilesStayInsideThePlanes)
{
    // With the grid at (2, 1), the first tile spans columns 2 to 18 but the image starts at 5, so
    // just 13 of its columns hold samples. That case makes 5 x 3 tiles and the 7 x 5 one makes 5 x
    // 5.
    const LosslessCase cases[] = {
        {"origin (5, 3), one tile", {5, 3, 69, 40, 3, 8, 0, 4, 1, 1}},
        {"origin (5, 3), 16 x 16 tiles from (2, 1)",
         {5, 3, 69, 40, 3, 8, 0, 3, 1, 1, 16, 16, 2, 1}},
        {"sub-sampled component, 32 x 8 tiles", {3, 0, 70, 30, 2, 8, 0, 3, 1, 0, 32, 8, 0, 0, 2}},
        {"odd origin, 7 x 5 tiles", {1, 1, 30, 22, 1, 16, 0, 2, 1, 0, 7, 5, 0, 0}},
    };
    for (const LosslessCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each tile gets the full 50000 bytes as budget and buffer, ample even when a single tile
        // holds the whole image.
        CheckLossless(c.g, 50000);
    }
}

TEST_F(PipelineTest, TwoLayersFitTheirBudgetsAndTheSecondCompletesTheTile)
{
    const Geometry g{0, 0, 64, 64, 3, 8, 0, 5, 1, 1};
    Image original = MakeImage(g);
    FillPicture(original, 17);
    CodingParameters cp = MakeParameters(g, {800, 100000});
    ASSERT_TRUE(Encode(original, cp, 100000));
    // The total is held to the last budget, not to the sum of both, which would be 100800.
    EXPECT_LE(TotalBytes(), 100000u);
    Image decoded = MakeImage(g);
    ASSERT_TRUE(Decode(decoded, cp));
    EXPECT_EQ(MeanSquaredError(original, decoded), 0.0);
}

TEST_F(PipelineTest, RefusedParametersLeaveTheImageAlone)
{
    TileCoder coder;
    const Geometry g{0, 0, 16, 16, 1, 8, 0, 2};
    Image image = MakeImage(g);
    FillPicture(image, 1);
    // A copy of the samples, since both calls below receive the image that the structures were
    // built on.
    const SamplePlane before = image.components[0].samples;
    struct Case {
        const char* what;
        int32_t transform;
        int32_t precision;
    };
    for (const Case& c : {Case{"transform 2", 2, 8}, Case{"transform -1", -1, 8},
                          Case{"precision 0", 1, 0}, Case{"precision 32", 1, 32}}) {
        SCOPED_TRACE(c.what);
        CodingParameters cp = MakeParameters(g, {100000});
        // Undoes the bad precision left by the previous case, so the structures are built from
        // valid values.
        image.components[0].precision = 8;
        BuildTileStructures(coder, image, cp);
        // The bad value goes in after building, so it is EncodeTile and DecodeTile that have to
        // refuse it.
        cp.tile_parameters[0].components[0].transform = c.transform;
        image.components[0].precision = c.precision;
        std::vector<uint8_t> out(100000);
        EXPECT_FALSE(RunArmed([&] { EncodeTile(coder, 0, out.data(), 100000); }));
        EXPECT_FALSE(RunArmed([&] { DecodeTile(coder, out.data(), 100000, 0); }));
        // The refusal must come before the import, which works in place, and before any decoded
        // sample is stored.
        EXPECT_EQ(image.components[0].samples, before);
        Release();
    }
    CodingParameters cp = MakeParameters(g, {100000});
    image.components[0].precision = 8;
    BuildTileStructures(coder, image, cp);
    uint8_t out[16];
    // A 16 x 16 image with the default tile size has one tile, so 0 is the sole valid index; these
    // two calls try one past it and one below.
    EXPECT_FALSE(RunArmed([&] { EncodeTile(coder, 1, out, 16); })) << "no tile 1";
    EXPECT_FALSE(RunArmed([&] { DecodeTile(coder, out, 16, -1); })) << "no tile -1";
}

}  // namespace
}  // namespace korvax
