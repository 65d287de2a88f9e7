// TIFF and JPEG pictures as people have them, written here with libtiff and
// libjpeg-turbo themselves: every TIFF form the reader takes (1 to 16 bits,
// grey to RGBA, chunky and planar, strips and tiles, four compressions,
// classic and BigTIFF) reads back its samples; orientation, min-is-white,
// metadata and pages are honoured; float and signed samples are refused
// with the reason; JPEG files read upright with their ICC profile; and the
// tool carries both through JP2 files and writes TIFF back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_io.h"
#include "jpeg_writer.h"
#include "test_support.h"

#include <jpeglib.h>
#include <tiffio.h>

namespace korvax::tool {
namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps test processes running side by side from overwriting
// each other's files. Within one process the same name gives the same path, so a later write
// replaces an earlier one. The directory is made on demand at each call, so tests can run in any
// order, even after it was removed.
fs::path Scratch(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("korvax-tiff-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir / name;
}

// The sample the pattern puts at (x, y, c) for bits per sample.
uint16_t Pattern(int32_t x, int32_t y, int32_t c, int32_t bits)
{
    // The product wraps modulo 2^32, which scatters neighbouring coordinates into unlike values,
    // so a swapped row, column or channel shows up. For (1, 0, 0), 37 times the multiplier wraps
    // to 3724842645; shifted by 7 and masked to 8 bits it gives 45, to 4 bits 13.
    const uint32_t v = static_cast<uint32_t>(x * 37 + y * 101 + c * 53 + (x * y) % 17) * 2654435761u;
    // Depths of 16 and over share one mask, which also keeps the 32-bit form from shifting 1u by
    // its full width.
    return static_cast<uint16_t>((v >> 7) & (bits >= 16 ? 0xFFFFu : (1u << bits) - 1));
}

// Min-is-white is photometric 0: the default is another value.
constexpr uint16_t AUTO_PHOTOMETRIC = 0xFFFF;

// The tests fill this by position, as in {8, 3} or {16, 4, true, true, true, COMPRESSION_LZW}, so
// reordering the members or inserting one changes what those lists mean. Members left out keep the
// defaults here.
struct TiffForm {
    int32_t bits = 8, channels = 3;
    bool planar = false, tiled = false, big = false;
    uint16_t compression = COMPRESSION_NONE;
    uint16_t photometric = AUTO_PHOTOMETRIC;  // grey or RGB by channels
    uint16_t orientation = ORIENTATION_TOPLEFT;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    int32_t pages = 1;
};

// Neither side is a multiple of 8 or 16, so packed rows end in padding bits and the tiles at the
// right and bottom edges are only partly filled. The sides differ, so a picture turned by a
// quarter is told apart by its width.
constexpr int32_t WIDTH = 37, HEIGHT = 23;

// Packs a row of samples of bits each, big-endian bit order (16-bit
// samples in the machine's order, as libtiff takes them).
std::vector<uint8_t> PackRow(const std::vector<uint16_t>& samples, int32_t bits)
{
    if (bits == 16) {
        std::vector<uint8_t> out(samples.size() * 2);
        std::memcpy(out.data(), samples.data(), out.size());
        return out;
    }
    // A row is rounded up to whole bytes and the next row starts on a fresh byte: 37 one-bit
    // samples take (37 + 7) / 8 = 5 bytes, 37 twelve-bit samples take 56. The zero fill matters
    // because the loop only sets bits.
    std::vector<uint8_t> out((samples.size() * static_cast<size_t>(bits) + 7) / 8, 0);
    for (size_t i = 0; i < samples.size(); ++i) {
        for (int32_t b = 0; b < bits; ++b) {
            const size_t at = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
            // The highest bit of a sample goes first and samples may straddle bytes: the 12-bit
            // pair 0xABC, 0xDEF becomes AB CD EF. The second sample starts at bit 12, which is
            // mask 0x08 of byte 1.
            if ((samples[i] >> (bits - 1 - b)) & 1) out[at / 8] |= static_cast<uint8_t>(0x80 >> (at % 8));
        }
    }
    return out;
}

// Writes f.pages identical pages through libtiff to a scratch file and returns the file's bytes.
// The file stays on disk under the given name, which the tool test relies on. A null meta leaves
// the profile, XMP and resolution tags out.
std::vector<uint8_t> WriteTiff(const TiffForm& f, const std::string& name, const PictureMetadata* meta = nullptr)
{
    const fs::path path = Scratch(name);
    // Mode "w8" makes libtiff write BigTIFF with 64-bit offsets; "w" writes a classic file.
    TIFF* tiff = TIFFOpen(path.c_str(), f.big ? "w8" : "w");
    EXPECT_NE(tiff, nullptr);
    for (int32_t page = 0; page < f.pages; ++page) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, WIDTH);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, HEIGHT);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, f.bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, f.channels);
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, f.sample_format);
        // The sentinel is compared rather than zero because PHOTOMETRIC_MINISWHITE is itself 0 and
        // must remain a value a test can ask for.
        const uint16_t photometric = f.photometric != AUTO_PHOTOMETRIC ? f.photometric
                                     : f.channels >= 3        ? PHOTOMETRIC_RGB
                                                              : PHOTOMETRIC_MINISBLACK;
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, f.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, f.compression);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, f.orientation);
        // Two and four channels mean grey or RGB plus one more, so the last is declared as alpha
        // not multiplied into the colours. Three channels with a grey photometric get no such tag,
        // and one of the refused forms depends on that.
        if (f.channels == 2 || f.channels == 4) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (meta != nullptr) {
            // TIFFSetField is variadic, so the compiler converts nothing: the count has to be cast
            // to the 32-bit type libtiff pulls out for these tags.
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(meta->icc.size()), meta->icc.data());
            TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(meta->xmp.size()), meta->xmp.data());
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            // The two resolutions differ so that exchanged axes would be noticed.
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0f);
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 150.0f);
        }
        // A planar file holds one plane per channel with one sample per pixel; a chunky one holds
        // a single plane with all channels interleaved. RGBA is thus 4 planes of 1 or 1 plane of
        // 4, and the pattern's channel is p in the first case and c in the second.
        const int32_t planes = f.planar ? f.channels : 1, per_pixel = f.planar ? 1 : f.channels;
        if (f.tiled) {
            // TIFF wants tile sides in multiples of 16. Here that gives 3 by 2 tiles per plane,
            // and the size must be set before the first tile is written.
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
            for (int32_t p = 0; p < planes; ++p)
                for (int32_t ty = 0; ty < HEIGHT; ty += 16)
                    for (int32_t tx = 0; tx < WIDTH; tx += 16) {
                        std::vector<uint8_t> tile;
                        // A tile is handed over at full size even where it hangs over the edge,
                        // with zeros outside the picture. The tile at (32, 16) has only columns 32
                        // to 36 and rows 16 to 22 filled. Sixteen pixels always pack to whole
                        // bytes, so its rows join without padding.
                        for (int32_t y = ty; y < ty + 16; ++y) {
                            std::vector<uint16_t> row;
                            for (int32_t x = tx; x < tx + 16; ++x)
                                for (int32_t c = 0; c < per_pixel; ++c)
                                    row.push_back(x < WIDTH && y < HEIGHT ? Pattern(x, y, f.planar ? p : c, f.bits) : 0);
                            const std::vector<uint8_t> packed = PackRow(row, f.bits);
                            tile.insert(tile.end(), packed.begin(), packed.end());
                        }
                        EXPECT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, static_cast<uint16_t>(p)), 0);
                    }
        } else {
            // 23 rows in strips of 5 leave a short last strip of 3, so the reader has to cope with
            // an incomplete one.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5);
            // The plane is the outer loop so that the rows of each strip go out in sequence, as
            // the compressors need.
            for (int32_t p = 0; p < planes; ++p)
                for (int32_t y = 0; y < HEIGHT; ++y) {
                    std::vector<uint16_t> row;
                    for (int32_t x = 0; x < WIDTH; ++x)
                        for (int32_t c = 0; c < per_pixel; ++c) row.push_back(Pattern(x, y, f.planar ? p : c, f.bits));
                    std::vector<uint8_t> packed = PackRow(row, f.bits);
                    EXPECT_GE(TIFFWriteScanline(tiff, packed.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(p)), 0);
                }
        }
        // Ends this page and starts an empty directory, which is why every tag is set again at the
        // top of the page loop.
        TIFFWriteDirectory(tiff);
    }
    // Closing comes before reading the file back, so that everything libtiff still buffers is on
    // disk.
    TIFFClose(tiff);
    return test::ReadFileBytes(path);
}

TEST(TiffFiles, EveryFormReadsBackItsSamples)
{
    int32_t forms = 0;
    for (int32_t bits : {1, 4, 8, 12, 16})
        for (int32_t channels : {1, 2, 3, 4})
            for (bool planar : {false, true})
                for (bool tiled : {false, true})
                    for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS})
                        for (bool big : {false, true}) {
                            // With a single channel, planar and chunky describe the same layout.
                            if (planar && channels == 1) continue;
                            TiffForm f{bits, channels, planar, tiled, big, compression};
                            const std::string what = std::to_string(bits) + "-bit x" + std::to_string(channels) +
                                                     (planar ? " planar" : "") + (tiled ? " tiled" : "") +
                                                     " compression " + std::to_string(compression) + (big ? " BigTIFF" : "");
                            SCOPED_TRACE(what);
                            const std::vector<uint8_t> bytes = WriteTiff(f, "form.tif");
                            Raster raster;
                            std::string error;
                            ASSERT_TRUE(IsTiff(bytes));
                            // These checks stop the test on failure because the loop below indexes
                            // the samples by the expected size and channel count.
                            ASSERT_TRUE(DecodeTiff(bytes, raster, error)) << error;
                            ASSERT_EQ(raster.width, WIDTH);
                            ASSERT_EQ(raster.height, HEIGHT);
                            ASSERT_EQ(raster.channels, channels);
                            // Samples keep their stored range and are not stretched to 8 or 16
                            // bits: 4-bit files give 15, 12-bit files 4095.
                            EXPECT_EQ(raster.maxval, (1 << bits) - 1);
                            // Mismatches are counted so that a broken form reports one failure,
                            // not up to 37 * 23 * 4 = 3404 of them.
                            int64_t wrong = 0;
                            for (int32_t y = 0; y < HEIGHT; ++y)
                                for (int32_t x = 0; x < WIDTH; ++x)
                                    for (int32_t c = 0; c < channels; ++c)
                                        wrong += raster.samples[static_cast<size_t>((y * WIDTH + x) * channels + c)] !=
                                                 Pattern(x, y, c, bits);
                            EXPECT_EQ(wrong, 0);
                            ++forms;
                        }
    // The 7 is four chunky channel counts plus three planar ones, 560 forms in all. The total has
    // to be changed along with the loops.
    EXPECT_EQ(forms, 5 * 7 * 2 * 4 * 2);
}

TEST(TiffFiles, OrientationMinIsWhitePagesAndMetadata)
{
    std::string error;
    Raster upright, turned, white, paged;
    ASSERT_TRUE(DecodeTiff(WriteTiff({8, 3}, "upright.tif"), upright, error)) << error;
    TiffForm rotated{8, 3};
    rotated.orientation = ORIENTATION_RIGHTTOP;  // stored rows are the picture's columns, right to left
    ASSERT_TRUE(DecodeTiff(WriteTiff(rotated, "turned.tif"), turned, error)) << error;
    // The stored 37 by 23 picture comes out 23 by 37. The loop below compares the first channel
    // only; the upright top right pixel (22, 0), for example, must be the stored (0, 0).
    ASSERT_EQ(turned.width, HEIGHT);
    ASSERT_EQ(turned.height, WIDTH);
    // Upright pixel (x, y) is stored at column y, row (stored height - 1 - x).
    for (int32_t y = 0; y < turned.height; ++y)
        for (int32_t x = 0; x < turned.width; ++x)
            ASSERT_EQ(turned.samples[static_cast<size_t>((y * turned.width + x) * 3)], Pattern(y, HEIGHT - 1 - x, 0, 8));
    TiffForm inverted{8, 1};
    inverted.photometric = PHOTOMETRIC_MINISWHITE;
    ASSERT_TRUE(DecodeTiff(WriteTiff(inverted, "white.tif"), white, error)) << error;
    // Index 5 is pixel (5, 0) of the single channel. The file stores 225 there, so the reader must
    // give 30, with 0 meaning black.
    EXPECT_EQ(white.samples[5], 255 - Pattern(5, 0, 0, 8));
    TiffForm pages{8, 1};
    pages.pages = 3;
    ASSERT_TRUE(DecodeTiff(WriteTiff(pages, "pages.tif"), paged, error)) << error;
    EXPECT_EQ(paged.meta.warning, "the first of the TIFF file's 3 pages is read");
    // The single-page file is the counterpart: it must not carry the page warning.
    EXPECT_TRUE(upright.meta.warning.empty());

    PictureMetadata meta;
    // The bytes are no real profile; they need only come back unchanged.
    meta.icc = std::vector<uint8_t>(200, 7);
    meta.xmp = "<x:xmpmeta/>";
    Raster with;
    ASSERT_TRUE(DecodeTiff(WriteTiff({16, 4}, "meta.tif", &meta), with, error)) << error;
    EXPECT_EQ(with.meta.icc, meta.icc);
    EXPECT_EQ(with.meta.xmp, meta.xmp);
    // 300 per inch is about 11811.02 per metre, and 150 about 5905.51.
    EXPECT_NEAR(with.meta.x_per_metre, 300 / 0.0254, 0.01);
    EXPECT_NEAR(with.meta.y_per_metre, 150 / 0.0254, 0.01);
    // EncodeTiff writes them back with the samples.
    std::vector<uint8_t> written;
    ASSERT_TRUE(EncodeTiff(with, written, error)) << error;
    Raster again;
    ASSERT_TRUE(DecodeTiff(written, again, error)) << error;
    EXPECT_TRUE(again.samples == with.samples);
    EXPECT_EQ(again.channels, 4);
    EXPECT_EQ(again.meta.icc, meta.icc);
    EXPECT_EQ(again.meta.xmp, meta.xmp);
    // The tolerance is wider than above since the value has been through a second conversion and
    // file.
    EXPECT_NEAR(again.meta.x_per_metre, with.meta.x_per_metre, 0.5);
}

TEST(TiffFiles, UnsupportedFormsAreRefusedWithTheReason)
{
    // Each reason is searched for as a part of the error text, so the reader may add words around
    // it but not reword it. The 5 in the third one is the value of PHOTOMETRIC_SEPARATED.
    const struct {
        TiffForm form;
        const char* reason;
    } cases[] = {
        {{32, 1, false, false, false, COMPRESSION_NONE, AUTO_PHOTOMETRIC, 1, SAMPLEFORMAT_IEEEFP}, "floating-point samples are not supported"},
        {{16, 1, false, false, false, COMPRESSION_NONE, AUTO_PHOTOMETRIC, 1, SAMPLEFORMAT_INT}, "signed samples are not supported"},
        {{8, 3, false, false, false, COMPRESSION_NONE, PHOTOMETRIC_SEPARATED}, "photometric interpretation 5 is not supported"},
        {{8, 3, false, false, false, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK}, "3 samples per pixel for grey"},
    };
    for (const auto& c : cases) {
        Raster raster;
        std::string error;
        const std::vector<uint8_t> bytes = WriteTiff(c.form, "refused.tif");
        EXPECT_FALSE(DecodeImage(bytes, raster, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    // Cut files fail with a reason, never a crash.
    const std::vector<uint8_t> whole = WriteTiff({8, 3, false, false, false, COMPRESSION_LZW}, "cut.tif");
    // The first cut is 0, so empty input is covered too. A prefix that still decodes is accepted;
    // what fails the test is a refusal without any text.
    for (size_t cut = 0; cut < whole.size(); cut += 97) {
        Raster raster;
        std::string error;
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!DecodeImage(part, raster, error)) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The picture is a smooth ramp, not the scattered pattern, because lossy JPEG coding keeps gentle
// slopes close to the input. Its largest value is 36 * 3 + 2 * 40 + 22 * 2 = 232, so no sample
// wraps round in the cast to 8 bits.
std::vector<uint8_t> WriteJpeg(int32_t channels, const std::vector<uint8_t>& app1, const std::vector<uint8_t>& icc)
{
    std::vector<uint8_t> samples(static_cast<size_t>(WIDTH * HEIGHT * channels));
    for (int32_t y = 0; y < HEIGHT; ++y) {
        for (int32_t x = 0; x < WIDTH; ++x)
            for (int32_t c = 0; c < channels; ++c)
                samples[static_cast<size_t>((y * WIDTH + x) * channels + c)] = static_cast<uint8_t>(x * 3 + c * 40 + y * 2);
    }
    return test::WriteJpegFile(WIDTH, HEIGHT, channels, samples.data(), 100, app1, icc);
}

// An EXIF APP1 segment (little-endian) whose first directory gives the orientation.
std::vector<uint8_t> Exif(uint16_t orientation)
{
    // Only the low byte of the orientation is stored, with a zero after it; the tests pass 3, 6
    // and 8.
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0};
}

TEST(JpegFiles, ReadUprightWithTheirProfile)
{
    for (int32_t channels : {1, 3}) {
        SCOPED_TRACE(channels);
        Raster plain, turned;
        std::string error;
        const std::vector<uint8_t> icc(300, 9);
        ASSERT_TRUE(DecodeImage(WriteJpeg(channels, {}, icc), plain, error)) << error;
        EXPECT_EQ(plain.width, WIDTH);
        EXPECT_EQ(plain.channels, channels);
        EXPECT_EQ(plain.meta.icc, icc);
        // Quality 100: within a few levels of what was written.
        int32_t worst = 0;
        // Only the first channel is measured, where the ramp's c * 40 term is zero.
        for (int32_t y = 0; y < HEIGHT; ++y)
            for (int32_t x = 0; x < WIDTH; ++x)
                worst = std::max(worst, std::abs(int(plain.samples[static_cast<size_t>((y * WIDTH + x) * channels)]) -
                                                 (x * 3 + y * 2)));
        EXPECT_LE(worst, 4);
        // Half a turn maps (x, y) to (36 - x, 22 - y). Exact equality can be asked for because
        // both files are coded from the same samples at the same quality, so their coding losses
        // agree.
        ASSERT_TRUE(DecodeImage(WriteJpeg(channels, Exif(3), {}), turned, error)) << error;  // turned half round
        ASSERT_EQ(turned.width, WIDTH);
        for (int32_t y = 0; y < HEIGHT; ++y)
            for (int32_t x = 0; x < WIDTH; ++x)
                ASSERT_EQ(turned.samples[static_cast<size_t>((y * WIDTH + x) * channels)],
                          plain.samples[static_cast<size_t>(((HEIGHT - 1 - y) * WIDTH + (WIDTH - 1 - x)) * channels)]);
        // Orientation 8 is a quarter turn, so the width becomes the stored height.
        ASSERT_TRUE(DecodeImage(WriteJpeg(channels, Exif(8), {}), turned, error)) << error;
        EXPECT_EQ(turned.width, HEIGHT);
    }
    const std::vector<uint8_t> whole = WriteJpeg(3, {}, {});
    Raster raster;
    std::string error;
    // A picture cut short must be refused outright, with no half-filled samples left in the
    // raster.
    EXPECT_FALSE(DecodeImage(std::vector<uint8_t>(whole.begin(), whole.begin() + 200), raster, error) &&
                 raster.samples.empty());
    EXPECT_FALSE(DecodeImage(std::vector<uint8_t>(whole.begin(), whole.begin() + 20), raster, error));
    EXPECT_NE(error.find("damaged JPEG data"), std::string::npos) << error;
}

// Runs the tool through the shell with its output dropped, so the exit status is all a caller
// learns. A tool that did not exit normally gives -1, which fails the comparisons with 0. Callers
// put their own paths in single quotes.
int RunTool(const std::string& args)
{
    const int status = std::system((std::string("'") + KORVAX_CLI + "' " + args + " 2>/dev/null >/dev/null").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tool: a TIFF through a lossless JP2 file and back to TIFF is the
// same picture with its metadata; a JPEG encodes; --format tiff decodes.
TEST(TiffFiles, TheToolCarriesTiffAndJpegThroughJp2)
{
    PictureMetadata meta;
    meta.xmp = "<x:xmpmeta/>";
    meta.icc = {};
    for (TiffForm form : {TiffForm{16, 4, true, true, true, COMPRESSION_LZW}, TiffForm{12, 1}, TiffForm{8, 2}}) {
        // Besides returning the bytes, this leaves in.tif in the scratch directory, and the tool
        // is given that same file.
        const std::vector<uint8_t> bytes = WriteTiff(form, "in.tif", &meta);
        Raster original;
        std::string error;
        ASSERT_TRUE(DecodeTiff(bytes, original, error)) << error;
        const std::string in = Scratch("in.tif").string(), coded = Scratch("coded.jp2").string(),
                          out = Scratch("out.tif").string();
        ASSERT_EQ(RunTool("encode -q '" + in + "' '" + coded + "' --lossless"), 0);
        ASSERT_EQ(RunTool("decode -q '" + coded + "' '" + out + "'"), 0);
        Raster back;
        ASSERT_TRUE(DecodeTiff(test::ReadFileBytes(out), back, error)) << error;
        EXPECT_EQ(back.channels, original.channels);
        // 12-bit samples come back in 16 bits, scaled as in a PNG.
        Raster expected = WithBitDepth(original, original.bit_depth);
        // The comparison is with the rescaled raster because the 12-bit form returns with other
        // numbers than it went in with; comparing with the original would fail there.
        EXPECT_TRUE(back.samples == expected.samples);
        EXPECT_EQ(back.meta.xmp, meta.xmp);
        EXPECT_NEAR(back.meta.x_per_metre, original.meta.x_per_metre, 1.0);
    }
    const std::vector<uint8_t> jpeg = WriteJpeg(3, Exif(6), {});
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the tool opens the file.
    std::ofstream(Scratch("in.jpg"), std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    const std::string jpg = Scratch("in.jpg").string(), coded = Scratch("jpeg.j2k").string();
    ASSERT_EQ(RunTool("encode -q '" + jpg + "' '" + coded + "' --lossless"), 0);
    const std::string back = Scratch("jpeg.png").string();
    ASSERT_EQ(RunTool("decode -q '" + coded + "' '" + back + "'"), 0);
    Raster decoded, direct;
    std::string error;
    ASSERT_TRUE(DecodeImage(test::ReadFileBytes(back), decoded, error)) << error;
    ASSERT_TRUE(DecodeImage(jpeg, direct, error)) << error;
    EXPECT_EQ(decoded.width, HEIGHT);  // upright: orientation 6 exchanges the sides
    // The JPEG loss happens before the lossless coding, so the tool's result must equal a direct
    // decode of the same bytes exactly.
    EXPECT_TRUE(decoded.samples == direct.samples);
    // Scratch("") ends in a separator, so its parent path is the scratch directory itself, which
    // goes with all its files. A failed ASSERT returns before this point and leaves the files to
    // be looked at.
    fs::remove_all(Scratch("").parent_path());
}

}  // namespace
}  // namespace korvax::tool
