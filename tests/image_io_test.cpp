// The tool's image files: PNG and PNM in and out, PGX out, and the raster
// conversions the commands rely on.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "image.h"
#include "image_io.h"

namespace korvax::tool {
namespace {

// Fills the raster with interleaved samples from a small linear congruential generator with a
// fixed seed, so equal arguments give equal samples. The values span 0 to maxval; bit_depth is
// only recorded and does not limit them, which lets a test ask for 12-bit values (maxval 4095) in
// a 16-bit raster.
Raster Pattern(int32_t width, int32_t height, int32_t channels, int32_t bit_depth, int32_t maxval)
{
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    r.bit_depth = bit_depth;
    r.maxval = maxval;
    uint32_t state = 12345;
    for (int64_t i = 0; i < int64_t{width} * height * channels; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same everywhere; a signed
        // state would overflow.
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after few steps, so the lowest eight are
        // dropped. The 1 is added in unsigned 32 bits: maxval 65535 gives the modulus 65536 and so
        // allows 65535 itself.
        r.samples.push_back(static_cast<uint16_t>((state >> 8) % (static_cast<uint32_t>(maxval) + 1)));
    }
    return r;
}

// A literal passed here becomes a std::string first and would end at its first zero byte, so the
// tests append binary samples separately.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// DecodeImage gets bytes without a file name, so it has to recognise the PNG from its content.
// Width and height differ, which shows up a swap of the two, and the 16-bit cases cover the byte
// order, as PNG stores the high byte first.
TEST(ImageIo, PngRoundTripsEveryChannelCountAndDepth)
{
    for (int32_t channels : {1, 2, 3, 4}) {
        for (int32_t depth : {8, 16}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + ", depth " + std::to_string(depth));
            // The maxval fills the whole depth (255 or 65535), so no scaling takes place and the
            // samples must come back unchanged.
            Raster in = Pattern(17, 5, channels, depth, (1 << depth) - 1);
            std::vector<uint8_t> png;
            std::string error;
            ASSERT_TRUE(EncodePng(in, png, error)) << error;
            Raster out;
            ASSERT_TRUE(DecodeImage(png, out, error)) << error;
            EXPECT_EQ(out.width, 17);
            EXPECT_EQ(out.height, 5);
            EXPECT_EQ(out.channels, channels);
            EXPECT_EQ(out.bit_depth, depth);
            EXPECT_EQ(out.maxval, (1 << depth) - 1);
            EXPECT_EQ(out.samples, in.samples);
        }
    }
}

// The scaling is v * 65535 / 4095, rounded to the nearest: 2048 gives 32775.502 and so 32776,
// where truncation would give 32775. The ends 0 and 4095 land exactly on 0 and 65535. The decoded
// raster reports the full range, not the 4095 it started from.
TEST(ImageIo, PngOfAPartialRangeIsScaledToTheFullRange)
{
    // 12-bit samples in a 16-bit PNG: scaled up, the original depth in sBIT.
    Raster in = Pattern(3, 1, 1, 16, 4095);
    // Replaces the generated samples; their number must stay width * height * channels, here 3.
    in.samples = {0, 2048, 4095};
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(EncodePng(in, png, error)) << error;
    Raster out;
    ASSERT_TRUE(DecodePng(png, out, error)) << error;
    EXPECT_EQ(out.maxval, 65535);
    EXPECT_EQ(out.samples, (RasterSamples{0, 32776, 65535}));
}

TEST(ImageIo, PalettePngIsExpandedToRgb)
{
    png_image image{};
    // libpng's simplified API wants the structure zeroed and its version set by the caller before
    // the first call.
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_RGB_COLORMAP;
    image.colormap_entries = 2;
    const uint8_t colormap[] = {10, 20, 30, 200, 100, 0};
    // The indices run against the order of the colour map, so the expected first pixel is entry 1
    // (200, 100, 0). A decoder that copied the map instead of looking it up would fail.
    const uint8_t indices[] = {1, 0};
    png_alloc_size_t size = 0;
    // With a null buffer the call writes no image and reports in size how many bytes are needed;
    // the second call then fills a buffer of that size.
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, indices, 0, colormap));
    std::vector<uint8_t> png(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, indices, 0, colormap));
    // The second call sets size to the bytes really written, so the vector is trimmed to them and
    // no padding follows the PNG.
    png.resize(size);
    Raster out;
    std::string error;
    ASSERT_TRUE(DecodePng(png, out, error)) << error;
    EXPECT_EQ(out.channels, 3);
    EXPECT_EQ(out.samples, (RasterSamples{200, 100, 0, 10, 20, 30}));
}

// The cuts begin with empty input and a signature one byte short (7 of 8 bytes). The last cut
// removes 1 to 7 bytes, which lies within the 12-byte IEND chunk, so a file whose pixel data is
// complete but whose end is missing must be refused too.
TEST(ImageIo, DamagedPngIsRefusedAtEveryCut)
{
    Raster in = Pattern(40, 30, 3, 8, 255);
    std::vector<uint8_t> png;
    std::string error;
    ASSERT_TRUE(EncodePng(in, png, error));
    for (size_t cut = 0; cut < png.size(); cut += 7) {
        std::vector<uint8_t> part(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
        Raster out;
        EXPECT_FALSE(DecodeImage(part, out, error)) << "cut at " << cut;
    }
    std::vector<uint8_t> flipped = png;
    // The signature, chunk length and chunk type take 16 bytes and the width 4, so byte 20 is the
    // top byte of the height: 30 becomes 0x4000001E.
    flipped[20] ^= 0x40;  // inside IHDR: its CRC no longer matches
    Raster out;
    EXPECT_FALSE(DecodePng(flipped, out, error));
    EXPECT_NE(error.find("damaged PNG"), std::string::npos) << error;
}

// Unlike PNG, PNM carries the maxval in its header, so partial ranges such as 4095 and 15 come
// back without scaling. The bit depth is not stored; the reader derives it from the maxval, 8 up
// to 255 and 16 above.
TEST(ImageIo, PnmRoundTripsWithItsMaxval)
{
    struct Case {
        int32_t channels;
        int32_t bit_depth;
        int32_t maxval;
    } cases[] = {{1, 8, 255}, {3, 8, 255}, {1, 16, 65535}, {3, 16, 65535}, {3, 16, 4095}, {1, 8, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE("maxval " + std::to_string(c.maxval));
        Raster in = Pattern(9, 4, c.channels, c.bit_depth, c.maxval);
        std::vector<uint8_t> pnm = EncodePnm(in);
        Raster out;
        std::string error;
        ASSERT_TRUE(DecodeImage(pnm, out, error)) << error;
        EXPECT_EQ(out.channels, c.channels);
        EXPECT_EQ(out.maxval, c.maxval);
        EXPECT_EQ(out.bit_depth, c.bit_depth);
        EXPECT_EQ(out.samples, in.samples);
    }
}

TEST(ImageIo, PnmHeaderWithCommentsAndTwoByteSamples)
{
    // Comments stand on a line of their own and behind a number. A single white space ends the
    // header after the maxval, and the next byte is already a sample.
    std::vector<uint8_t> pnm = Bytes("P5\n# a comment\n2 # another\n1\n65535\n");
    // Samples of a maxval above 255 take two bytes, high byte first: 0x12, 0x34 is 0x1234.
    for (uint8_t b : {0x12, 0x34, 0xFF, 0xFE}) pnm.push_back(b);
    Raster out;
    std::string error;
    ASSERT_TRUE(DecodePnm(pnm, out, error)) << error;
    EXPECT_EQ(out.width, 2);
    EXPECT_EQ(out.height, 1);
    EXPECT_EQ(out.samples, (RasterSamples{0x1234, 0xFFFE}));
}

TEST(ImageIo, PnmWriterHeader)
{
    Raster grey = Pattern(2, 1, 1, 16, 4095);
    std::vector<uint8_t> pnm = EncodePnm(grey);
    EXPECT_EQ(std::string(pnm.begin(), pnm.begin() + 12), "P5\n2 1\n4095\n");
    // Two samples of two bytes follow the 12-byte header, because 4095 does not fit in one byte.
    EXPECT_EQ(pnm.size(), 12u + 4u);
    Raster rgba = Pattern(1, 1, 4, 8, 255);
    pnm = EncodePnm(rgba);  // alpha is not written
    EXPECT_EQ(std::string(pnm.begin(), pnm.begin() + 11), "P6\n1 1\n255\n");
    EXPECT_EQ(pnm.size(), 11u + 3u);
}

TEST(ImageIo, DamagedPnmHeadersAreRefused)
{
    // In the case with too few samples, 2 x 2 pixels of three channels need 12 bytes and 3 are
    // there. The 20000 x 20000 case asks for 400 million samples, which has to be refused from the
    // header, before the missing data matters or not.
    const char* cases[] = {
        "P6\n2 2\n",                     // no maxval
        "P6\n2 2\n0\n",                  // maxval 0
        "P6\n2 2\n65536\n",              // maxval above 65535
        "P6\n0 2\n255\n",                // no width
        "P6\n2 2\n255\nabc",             // too few samples
        "P5\n99999999999999 1\n255\n",   // a width beyond any limit
        "P5\n20000 20000\n255\n",        // more samples than the tool takes
        "P6\n2 2\n255",                  // no white space after maxval
        "P3\n1 1\n255\n0 0 0\n",         // ASCII PPM
        "P5 2 x 255 ",                   // not a number
    };
    for (const char* text : cases) {
        Raster out;
        // A fresh string for each case, so a message found below belongs to this refusal.
        std::string error;
        EXPECT_FALSE(DecodeImage(Bytes(text), out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// The maxval 100 still means one byte per sample, so a file can hold 250. The reader accepts it
// and lowers it to 100, which keeps the raster's samples within its maxval.
TEST(ImageIo, PnmSamplesAboveMaxvalAreClamped)
{
    std::vector<uint8_t> pnm = Bytes("P5\n2 1\n100\n");
    pnm.push_back(50);
    pnm.push_back(250);
    Raster out;
    std::string error;
    ASSERT_TRUE(DecodePnm(pnm, out, error));
    EXPECT_EQ(out.samples, (RasterSamples{50, 100}));
}

// The header gives the byte order (ML, high byte first), the sign, the precision, the width and
// the height. Samples of up to 8 bits take one byte and the 12-bit ones two.
TEST(ImageIo, PgxHeaderAndSampleBytes)
{
    ComponentPlane plane;
    plane.width = 3;
    plane.height = 1;
    plane.precision = 8;
    plane.samples = {0, 127, 255};
    std::vector<uint8_t> pgx = EncodePgx(plane);
    std::vector<uint8_t> expected = Bytes("PG ML +8 3 1\n");
    expected.insert(expected.end(), {0, 127, 255});
    EXPECT_EQ(pgx, expected);

    plane.precision = 12;
    plane.is_signed = true;
    // Negative values are sign-extended to the full two bytes, not masked to 12 bits: -2048 is F8
    // 00, not 08 00.
    plane.samples = {-1, 2047, -2048};
    pgx = EncodePgx(plane);
    expected = Bytes("PG ML -12 3 1\n");
    expected.insert(expected.end(), {0xFF, 0xFF, 0x07, 0xFF, 0xF8, 0x00});
    EXPECT_EQ(pgx, expected);

    plane.precision = 4;
    // The plane is still signed from the step above; at 4 bits the sign fills the single byte, so
    // -8 is F8.
    plane.samples = {-2, 7, -8};
    expected = Bytes("PG ML -4 3 1\n");
    expected.insert(expected.end(), {0xFE, 0x07, 0xF8});
    EXPECT_EQ(EncodePgx(plane), expected);
}

// The extension counts in either case of letters, a dot in a folder name does not, and a name
// without a dot has no format even if it reads "png".
TEST(ImageIo, FormatFromName)
{
    const struct {
        const char* name;
        ImageFormat format;
    } cases[] = {{"a.png", ImageFormat::PNG},  {"dir.x/a.PNG", ImageFormat::PNG}, {"a.ppm", ImageFormat::PNM},
                 {"a.pgm", ImageFormat::PNM},  {"a.pnm", ImageFormat::PNM},       {"out.pgx", ImageFormat::PGX},
                 {"a.kvx", ImageFormat::UNKNOWN}, {"png", ImageFormat::UNKNOWN}};
    for (const auto& c : cases) EXPECT_EQ(FormatFromName(c.name), c.format) << c.name;
}

// Alpha is dropped, not blended: the second grey pixel has alpha 0 and still keeps its 20.
TEST(ImageConversions, GreyAndAlphaToRgb)
{
    Raster grey_alpha = Pattern(2, 1, 2, 8, 255);
    grey_alpha.samples = {10, 255, 20, 0};
    Raster rgb = ToRgb(grey_alpha);
    EXPECT_EQ(rgb.channels, 3);
    EXPECT_EQ(rgb.samples, (RasterSamples{10, 10, 10, 20, 20, 20}));
    Raster rgba = Pattern(1, 1, 4, 8, 255);
    rgba.samples = {1, 2, 3, 4};
    EXPECT_EQ(ToRgb(rgba).samples, (RasterSamples{1, 2, 3}));
}

TEST(ImageConversions, BitDepthChangesRoundToTheNearest)
{
    Raster wide = Pattern(4, 1, 1, 16, 65535);
    // Going to 8 bits divides by 257. 128 / 257 is 0.498 and gives 0, where adding 128 and
    // shifting by 8 would give 1; 32896 is exactly 128 * 257.
    wide.samples = {0, 128, 32896, 65535};
    EXPECT_EQ(WithBitDepth(wide, 8).samples, (RasterSamples{0, 0, 128, 255}));
    Raster narrow = Pattern(3, 1, 1, 8, 255);
    narrow.samples = {0, 1, 255};
    Raster up = WithBitDepth(narrow, 16);
    EXPECT_EQ(up.maxval, 65535);
    EXPECT_EQ(up.samples, (RasterSamples{0, 257, 65535}));
    Raster twelve = Pattern(2, 1, 1, 16, 4095);
    twelve.samples = {4095, 1};
    // The bit depth is 16 already, but the range still grows from 4095 to 65535: 1 becomes 16.004,
    // rounded to 16.
    EXPECT_EQ(WithBitDepth(twelve, 16).samples, (RasterSamples{65535, 16}));
}

// A raster takes one or three unsigned components of equal size and precision. The refused cases
// break one of these conditions each: two components, four, narrower second and third planes, a
// signed plane, and one plane of another precision.
TEST(ImageConversions, WhichComponentSetsFitOnePicture)
{
    auto plane = [](int32_t w, int32_t precision, bool is_signed) {
        ComponentPlane p;
        p.width = w;
        p.height = 2;
        p.precision = precision;
        p.is_signed = is_signed;
        p.samples.assign(static_cast<size_t>(w) * 2, 1);
        return p;
    };
    const struct {
        std::vector<ComponentPlane> planes;
        bool fits;
    } cases[] = {
        {{plane(4, 8, false)}, true},
        {{plane(4, 12, false), plane(4, 12, false), plane(4, 12, false)}, true},
        {{plane(4, 8, false), plane(4, 8, false)}, false},
        {{plane(4, 8, false), plane(4, 8, false), plane(4, 8, false), plane(4, 8, false)}, false},
        {{plane(4, 8, false), plane(2, 8, false), plane(2, 8, false)}, false},
        {{plane(4, 8, true)}, false},
        {{plane(4, 8, false), plane(4, 16, false), plane(4, 8, false)}, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ComponentImage image;
        image.components = cases[i].planes;
        EXPECT_EQ(FitsRaster(image), cases[i].fits) << "case " << i;
    }
}

TEST(ImageConversions, ComponentsBecomeARasterOfTheirPrecision)
{
    ComponentImage image;
    for (int32_t c = 0; c < 3; ++c) {
        ComponentPlane p;
        p.width = 2;
        p.height = 1;
        p.precision = 12;
        // Plane c holds c and 4095 - c, so the interleaved raster must read 0, 1, 2 for the first
        // pixel and 4095, 4094, 4093 for the second.
        p.samples = {c, 4095 - c};
        image.components.push_back(p);
    }
    Raster r = ComponentsToRaster(image);
    EXPECT_EQ(r.bit_depth, 16);
    EXPECT_EQ(r.maxval, 4095);
    EXPECT_EQ(r.samples, (RasterSamples{0, 1, 2, 4095, 4094, 4093}));
    ComponentImage back = RasterToComponents(r);
    ASSERT_EQ(back.components.size(), 3u);
    // The precision comes back from the maxval 4095, not from the raster's bit depth, which would
    // give 16.
    EXPECT_EQ(back.components[1].precision, 12);
    EXPECT_EQ(back.components[2].samples, (SamplePlane{2, 4093}));
}

}  // namespace
}  // namespace korvax::tool
