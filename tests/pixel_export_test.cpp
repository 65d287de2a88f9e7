// The pixel rows of ExportPixelRows on planes of every kind of value: the
// reversible paths against the integer export written out sample by sample
// (rounding from 13 fractional bits, the RCT in 64 bits saturated, clamping,
// level shift, big-endian 16-bit samples), including values far outside the
// range that hostile codestreams give; and the eight-lane kernels against
// the four-lane ones for every transform, precision and width around the
// vector lengths, the ICT included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "transforms/lifting97_wide.h"
#include "transforms/pixel_rows.h"

namespace korvax {
namespace {

// Random planes are exported to interleaved pixel bytes, which must equal a plain scalar
// calculation or the output of a second set of kernels. MakePlanes owns the values and SourceOf
// only points into them, so the planes have to outlive the source made from them. Exports runs the
// code under test and ReferencePixels recomputes the same rows sample by sample in 64 bits. The
// ICT has no integer reference here, so it is checked only by comparing the kernels with each
// other.
struct Planes {
    int32_t width = 0, height = 0;
    std::vector<int32_t> samples[3];
};

// Values of about `bits` bits, with some at the 32-bit extremes.
Planes MakePlanes(std::mt19937& random, int32_t width, int32_t height, int32_t bits)
{
    Planes planes{width, height, {}};
    // The range is that of a signed number: 10 bits give -512 to 511. bits must lie between 1 and
    // 31 for the shift to stay within an int; the largest asked for here is 30.
    std::uniform_int_distribution<int32_t> value(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::uniform_int_distribution<int32_t> pick(0, 99);
    for (std::vector<int32_t>& plane : planes.samples) {
        plane.resize(static_cast<size_t>(width) * height);
        for (int32_t& v : plane) {
            // One value in a hundred on average becomes INT32_MIN and another INT32_MAX, which
            // puts sums and shifts at the limits of 32 bits into most of the larger planes.
            const int32_t p = pick(random);
            v = p == 0 ? INT32_MIN : p == 1 ? INT32_MAX : value(random);
        }
    }
    return planes;
}

PixelSource SourceOf(const Planes& planes, int32_t channels, PixelTransform transform, int32_t precision,
                     int32_t fraction)
{
    PixelSource source;
    source.channels = channels;
    source.width = planes.width;
    source.precision = precision;
    source.transform = transform;
    // All three planes are set even for a single channel, so the same planes serve each kind.
    for (int32_t c = 0; c < 3; ++c) {
        source.planes[c] = planes.samples[c].data();
        source.fraction_bits[c] = c == 1 ? 0 : fraction;  // the components may differ
    }
    return source;
}

// The export of one sample as the integer path makes it.
int32_t Exported(int64_t v, int32_t fraction, int32_t precision)
{
    v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
    // Adding the highest dropped bit rounds halves upwards without a sum that could overflow: with
    // 13 fractional bits, 12288 (1.5) gives 1 + 1 = 2 and -12288 gives -2 + 1 = -1. With no
    // fraction the second shift would be by -1, hence the condition.
    if (fraction > 0) v = (v >> fraction) + ((v >> (fraction - 1)) & 1);
    // For 8 bits half is 128: values are held to -128..127 and then moved to 0..255. For 1 bit
    // they are held to -1..0 and become 0 or 1.
    const int64_t half = int64_t{1} << (precision - 1);
    return static_cast<int32_t>(std::clamp<int64_t>(v, -half, half - 1) + half);
}

std::vector<uint8_t> ReferencePixels(const PixelSource& source, int32_t height)
{
    std::vector<uint8_t> out;
    const bool two = source.precision > 8;
    for (int64_t i = 0; i < int64_t{source.width} * height; ++i) {
        int32_t v[3] = {};
        if (source.transform == PixelTransform::RCT) {
            const int64_t y = source.planes[0][i], u = source.planes[1][i], w = source.planes[2][i];
            // The shift rounds down, also for negative sums: y = 10, u = -3, w = 2 gives -1 >> 2 =
            // -1, so green is 11, red 13 and blue 8. Division would round towards zero and give
            // green 10. Red and blue are formed from the unsaturated green, so each value
            // saturates only once.
            const int64_t g = std::clamp<int64_t>(y - ((u + w) >> 2), INT32_MIN, INT32_MAX);
            v[0] = Exported(w + (y - ((u + w) >> 2)), 0, source.precision);
            v[1] = Exported(g, 0, source.precision);
            v[2] = Exported(u + (y - ((u + w) >> 2)), 0, source.precision);
        } else {
            for (int32_t c = 0; c < source.channels; ++c)
                v[c] = Exported(source.planes[c][i], source.fraction_bits[c], source.precision);
        }
        for (int32_t c = 0; c < source.channels; ++c) {
            // The high byte goes first: a 12-bit 0x0ABC is written as 0A, BC.
            if (two) out.push_back(static_cast<uint8_t>(v[c] >> 8));
            out.push_back(static_cast<uint8_t>(v[c]));
        }
    }
    return out;
}

std::vector<uint8_t> Exports(const PixelSource& source, int32_t height)
{
    const size_t bytes = static_cast<size_t>(source.width) * height * source.channels * (source.precision > 8 ? 2 : 1);
    // Sixteen marker bytes follow the rows, so a vector store that runs past the last pixel
    // changes one of them. They are removed before the result is returned, so that its size equals
    // the reference's.
    std::vector<uint8_t> out(bytes + 16, 0xA5);
    ExportPixelRows(source, 0, height, out.data());
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<ptrdiff_t>(bytes), out.end(), [](uint8_t b) { return b == 0xA5; }))
        << "written beyond the rows";
    out.resize(bytes);
    return out;
}

struct Kind {
    int32_t channels;
    PixelTransform transform;
    int32_t fraction;
};

constexpr Kind KINDS[] = {{3, PixelTransform::RCT, 0},  {3, PixelTransform::NONE, 13}, {3, PixelTransform::NONE, 0},
                          {1, PixelTransform::NONE, 13}, {1, PixelTransform::NONE, 0},  {3, PixelTransform::ICT, 13}};

TEST(PixelExport, ReversibleAndPlainRowsAreTheIntegerExports)
{
    std::mt19937 random(19);
    for (const Kind& kind : KINDS) {
        if (kind.transform == PixelTransform::ICT) continue;  // below, against the four-lane kernels
        // 8 and 9 lie on either side of the change from one byte to two; 1 and 16 are the smallest
        // and largest precision tried.
        for (int32_t precision : {1, 5, 8, 9, 12, 16}) {
            for (int32_t width : {1, 3, 7, 8, 9, 17, 33}) {
                // The planes exceed the output range on purpose, so that both clamped and
                // unclamped samples occur. For 8 bits, 22 bits less 13 of fraction reach about
                // -256 to 256, and the 10 bits without fraction reach -512 to 511.
                const Planes planes = MakePlanes(random, width, 5, precision + (kind.fraction > 0 ? 14 : 2));
                const PixelSource source = SourceOf(planes, kind.channels, kind.transform, precision, kind.fraction);
                EXPECT_TRUE(Exports(source, 5) == ReferencePixels(source, 5))
                    << "channels " << kind.channels << ", transform " << static_cast<int>(kind.transform) << ", "
                    << precision << "-bit, width " << width;
            }
        }
    }
}

TEST(PixelExport, EightLaneKernelsGiveTheFourLaneBytes)
{
    if (!lifting97::HasWideKernels()) GTEST_SKIP() << "no eight-lane kernels in this build or on this processor";
    std::mt19937 random(7);
    for (const Kind& kind : KINDS) {
        for (int32_t precision : {1, 8, 12, 13, 16}) {
            for (int32_t width : {1, 4, 7, 8, 9, 15, 16, 17, 31}) {
                const Planes planes = MakePlanes(random, width, 4, precision + 14);
                const PixelSource source = SourceOf(planes, kind.channels, kind.transform, precision, kind.fraction);
                const size_t bytes = static_cast<size_t>(width) * 4 * kind.channels * (precision > 8 ? 2 : 1);
                std::vector<uint8_t> four(bytes), eight(bytes);
                pixel_rows::AnyPixelRows(source, 0, 4, four.data(), 0);
                WidePixelRows(source, 0, 4, eight.data(), 0);
                EXPECT_TRUE(four == eight) << "channels " << kind.channels << ", transform "
                                           << static_cast<int>(kind.transform) << ", " << precision << "-bit, width "
                                           << width;
                if (kind.transform != PixelTransform::ICT) continue;
                // The ICT into image planes, float and double.
                std::vector<int32_t> narrow(static_cast<size_t>(width) * 12), wide(narrow.size());
                // Each component has its own four rows in the shared vector, without padding: at
                // width 17 the third starts at 2 * 17 * 4 = 136. Comparing whole vectors thus also
                // finds a store that strays into another component's rows.
                for (bool in_double : {false, true}) {
                    const int32_t half = 1 << (precision - 1);
                    SampleExport n[3], w[3];
                    for (int32_t c = 0; c < 3; ++c) {
                        n[c] = {narrow.data() + c * width * 4, static_cast<size_t>(width), -half, half - 1, half};
                        w[c] = {wide.data() + c * width * 4, static_cast<size_t>(width), -half, half - 1, half};
                    }
                    if (in_double) pixel_rows::InverseIctExportRows<double>(source.planes, width, 0, 4, n);
                    else pixel_rows::InverseIctExportRows<float>(source.planes, width, 0, 4, n);
                    WideInverseIctExportRows(in_double, source.planes, width, 0, 4, w);
                    EXPECT_TRUE(narrow == wide) << (in_double ? "double" : "float") << ", width " << width;
                }
            }
        }
    }
}

TEST(PixelExport, SourcesThatDoNotFitAreRefused)
{
    std::mt19937 random(1);
    const Planes planes = MakePlanes(random, 4, 2, 8);
    const PixelSource good = SourceOf(planes, 3, PixelTransform::RCT, 8, 0);
    // The unchanged source must be accepted first; each later case starts from it again, so a
    // refusal comes from that case's own change.
    EXPECT_TRUE(PixelSourceFits(good));
    PixelSource bad = good;
    bad.channels = 2;
    EXPECT_FALSE(PixelSourceFits(bad));
    bad = good, bad.channels = 1;  // a transform takes three
    EXPECT_FALSE(PixelSourceFits(bad));
    bad = good, bad.precision = 17;
    EXPECT_FALSE(PixelSourceFits(bad));
    bad = good, bad.planes[2] = nullptr;
    EXPECT_FALSE(PixelSourceFits(bad));
    bad = good, bad.transform = PixelTransform::NONE, bad.fraction_bits[0] = 12;
    EXPECT_FALSE(PixelSourceFits(bad));
}

}  // namespace
}  // namespace korvax
