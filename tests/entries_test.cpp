// KORVAX_WRITE and KORVAX_READ end to end, through the exported functions as
// a host calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>


#include "api/container.h"
#include "api/library.h"
#include "codestream_edit.h"
#include "korvax.h"
#include "test_picture.h"
#include "test_support.h"

namespace korvax {
namespace {

namespace fs = std::filesystem;

// A frame in a host's layout: RGB or BGR, 8 or 16 bits, rows top-down or
// bottom-up, stride with padding.
struct Frame {
    // The stride counts samples rather than bytes: Pixel multiplies it by the sample size. At 800
    // pixels, 16 bits and 7 samples of padding it is 2407, so a row takes 4814 bytes.
    int32_t width = 0, height = 0, bits = 8, channel_order = 1, bottom_up = 0, stride = 0;
    std::vector<uint8_t> bytes;

    size_t SampleSize() const { return bits == 16 ? 2 : 1; }
    uint8_t* Pixel(int32_t x, int32_t y)
    {
        // Callers count y from the top of the picture. In a bottom-up frame of 480 rows, y = 0 is
        // therefore stored row 479.
        int32_t row = bottom_up == 1 ? height - 1 - y : y;
        return bytes.data() + (static_cast<size_t>(row) * stride + 3 * static_cast<size_t>(x)) * SampleSize();
    }
    // Component c (0 R, 1 G, 2 B) of pixel (x, y).
    int32_t Get(int32_t x, int32_t y, int32_t c)
    {
        // Every order other than 1 is read as BGR here, so red (c = 0) sits in slot 2. That
        // includes the order 3 that one test sets, which is why that test compares raw bytes
        // instead of going through Get.
        int32_t slot = channel_order == 1 ? c : 2 - c;
        uint8_t* at = Pixel(x, y) + slot * SampleSize();
        if (bits == 8) return *at;
        // The sample is copied out with memcpy because a byte buffer may not be read through a
        // uint16_t pointer. Its bytes are in the machine's own order.
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    }
    void Set(int32_t x, int32_t y, int32_t c, int32_t value)
    {
        int32_t slot = channel_order == 1 ? c : 2 - c;
        uint8_t* at = Pixel(x, y) + slot * SampleSize();
        if (bits == 8) {
            *at = static_cast<uint8_t>(value);
        } else {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(at, &v, 2);
        }
    }
};

// The test picture (its seed picks the noise) in the frame's layout.
Frame MakeFrame(int32_t width, int32_t height, int32_t bits, int32_t channel_order, int32_t bottom_up,
                int32_t padding, uint32_t seed = 7)
{
    Frame f{width, height, bits, channel_order, bottom_up, 3 * width + padding, {}};
    // The fill leaves a known value in the row padding, which the loop below does not reach, since
    // Set is called for picture samples only.
    f.bytes.assign(static_cast<size_t>(f.stride) * height * f.SampleSize(), 0xEE);
    // The samples come as one run of R, G, B triples from the top row down, whatever the frame's
    // layout. Set does the reordering, so frames with equal size, depth and seed show the same
    // picture in different bytes.
    const std::vector<uint16_t> samples = pictures::TestPicture({width, height, 3, bits, seed});
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < 3; ++c) f.Set(x, y, c, samples[i++]);
    return f;
}

using test::ReadRecord;

_JPEG2K_CORE_PROPERTIES RecordFor(Frame& f, const std::string& file, int32_t rate)
{
    return test::WriteRecord(f.bytes.data(), f.width, f.height, {f.bits, f.channel_order, f.bottom_up, f.stride},
                             file, rate);
}
// A temporary name is refused at compile time. Callers keep the string in a variable of their own
// that lives as long as the record is in use.
_JPEG2K_CORE_PROPERTIES RecordFor(Frame& f, std::string&& file, int32_t rate) = delete;

// Writes the frame to the file through KORVAX_WRITE and gives the buffer back.
_KORVAX_ERROR EncodeToFile(Frame& f, const std::string& file, int32_t rate)
{
    // The result is saved before KORVAX_FREE, which runs after a failed write too. Only the file
    // is left for the caller; a test that needs the buffer or its length has to call KORVAX_WRITE
    // itself.
    _JPEG2K_CORE_PROPERTIES p = RecordFor(f, file, rate);
    _KORVAX_ERROR result = KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE);
    KORVAX_FREE(&p);
    return result;
}

// The library keeps its output buffer and its decoded image between calls, in state that all tests
// of the process share. TearDown clears both, also after an ASSERT has left a test halfway, so
// that the next test starts with nothing held.
class Entries : public testing::Test {
protected:
    void TearDown() override
    {
        KORVAX_FREE(nullptr);
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.width = 640;
        p.height = 480;
        KORVAX_READ(&p, KORVAX_IO_GET_PIXELS);  // releases an image a test left held
    }
    std::string File(const std::string& name) const { return folder_.File(name); }

    test::TempFolder folder_{"entries"};
};

// Decodes file into a frame of the given layout; returns the read results.
struct ReadBack {
    // The pixels result says little by itself: an export that is refused returns KORVAX_OK as
    // well. Tests have to look at the frame's bytes or at Library().held_image to learn whether
    // anything was written.
    _KORVAX_ERROR decode = KORVAX_OK, pixels = KORVAX_OK;
    int32_t width = 0, height = 0, components = 0, precision = 0;
};

// Runs both read calls on one record. The export is tried even when the decode failed, because a
// damaged file can still leave an image to export; the test with the cut file depends on this.
ReadBack Read(const std::string& file, Frame& into)
{
    _JPEG2K_CORE_PROPERTIES p = ReadRecord(file);
    ReadBack r;
    r.decode = KORVAX_READ(&p, KORVAX_IO_DECODE_FILE);
    // The decoded values are copied before the record is prepared for the export, as the precision
    // is overwritten just below.
    r.width = p.decoded_width;
    r.height = p.decoded_height;
    r.components = p.decoded_components;
    r.precision = p.precision;
    // An export is refused while the record says 16, the value that decoding a 16-bit file leaves
    // there. With 8 set here a 16-bit file still comes out in 16-bit samples.
    p.precision = 8;
    p.pixels = into.bytes.data();
    p.stride = into.stride;
    p.bottom_up = into.bottom_up;
    p.channel_order = into.channel_order;
    r.pixels = KORVAX_READ(&p, KORVAX_IO_GET_PIXELS);
    return r;
}

// Compares through Get, so the two frames may differ in layout, but they must agree in size and
// depth: the bounds and the peak value (255 or 65535) are taken from a alone. Identical frames
// give 1000, standing in for the infinite ratio that a zero error would produce.
double Psnr(Frame& a, Frame& b)
{
    double sum = 0.0;
    for (int32_t y = 0; y < a.height; ++y)
        for (int32_t x = 0; x < a.width; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                double d = a.Get(x, y, c) - b.Get(x, y, c);
                sum += d * d;
            }
    double mse = sum / (3.0 * a.width * a.height);
    double max = (1 << a.bits) - 1;
    return mse == 0.0 ? 1000.0 : 10.0 * std::log10(max * max / mse);
}

TEST_F(Entries, RoundTripsInEveryHostLayout)
{
    // A rate of 600 allows one byte per pixel. So 2000 gives 3.33 bytes against the 3 of a raw
    // 8-bit pixel, 2600 gives 4.33 against the 6 of a 16-bit one, and 75 leaves a single bit per
    // pixel.
    const struct {
        int32_t width, height, bits, channel_order, bottom_up, padding, rate;
    } cases[] = {
        {640, 480, 8, 1, 0, 0, 2000},   {640, 480, 8, 2, 1, 5, 2000},   {800, 600, 8, 2, 0, 3, 2000},
        {1024, 768, 8, 1, 1, 0, 2000},  {640, 480, 16, 1, 0, 0, 2600},  {800, 600, 16, 2, 1, 7, 2600},
        {640, 480, 8, 2, 0, 0, 75},     {800, 600, 8, 1, 0, 0, 300},    {1024, 768, 16, 2, 0, 0, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits << " order "
                                        << c.channel_order << " bottom-up " << c.bottom_up << " rate " << c.rate);
        Frame frame = MakeFrame(c.width, c.height, c.bits, c.channel_order, c.bottom_up, c.padding);
        std::string file = File("frame.jk");
        // All cases share one file name, and KORVAX_WRITE does not shorten an existing file.
        // Without the removal, the tail of a longer earlier result would break the file size check
        // below.
        fs::remove(file);
        _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, file, c.rate);
        ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
        // Rate 75 at 640 x 480 gives 75 * 307200 / 600 = 38400 bytes. The product is formed in 64
        // bits, as it comes close to the 32-bit limit at the larger sizes.
        int64_t budget = int64_t{c.rate} * c.width * c.height / 600;
        EXPECT_GT(p.output_length, 0);
        EXPECT_LE(p.output_length, budget + 2);
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(file)), p.output_length);
        KORVAX_FREE(&p);

        // The copy supplies the layout and the buffer size; the fill then wipes the picture, so a
        // sample that the export skips cannot pass for a correct one.
        Frame back = frame;
        std::fill(back.bytes.begin(), back.bytes.end(), 0xEE);
        ReadBack r = Read(file, back);
        EXPECT_EQ(r.decode, KORVAX_OK);
        EXPECT_EQ(r.pixels, KORVAX_OK);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.components, 3);
        EXPECT_EQ(r.precision, c.bits);
        // Row padding is left as the host had it.
        if (c.padding > 0) {
            // Looks at the first padding byte of the first stored row, which in a bottom-up frame
            // is the picture's last row. For 800 pixels at 16 bits that is byte 4800.
            EXPECT_EQ(back.bytes[3 * c.width * back.SampleSize()], 0xEE);
        }
        double psnr = Psnr(frame, back);
        if (c.rate >= 2000) {
            EXPECT_EQ(psnr, 1000.0) << "a lossless-sized budget gives the frame back exactly";
        } else {
            // At 8 bits, 25 dB corresponds to a mean squared error of about 206, or roughly 14
            // levels per sample.
            EXPECT_GT(psnr, 25.0);
        }
    }
}

TEST_F(Entries, LayoutsThatDescribeTheSameFrameGiveTheSameFile)
{
    Frame rgb = MakeFrame(640, 480, 8, 1, 0, 0);
    // This frame differs from the other in channel order, row direction and padding, so equal
    // files also show that no padding bytes reach the encoder.
    Frame bgr = MakeFrame(640, 480, 8, 2, 1, 4);
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x)
            for (int32_t c = 0; c < 3; ++c) bgr.Set(x, y, c, rgb.Get(x, y, c));
    std::string a = File("a.jk"), b = File("b.jk");
    _JPEG2K_CORE_PROPERTIES pa = RecordFor(rgb, a, 75), pb = RecordFor(bgr, b, 75);
    ASSERT_EQ(KORVAX_WRITE(&pa, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    // The buffer goes back before the next write, since KORVAX_WRITE drops its pointer to a held
    // buffer without releasing it.
    KORVAX_FREE(&pa);
    ASSERT_EQ(KORVAX_WRITE(&pb, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    KORVAX_FREE(&pb);
    EXPECT_EQ(test::ReadFileBytes(a), test::ReadFileBytes(b));
}

TEST_F(Entries, BufferOnlyEncodesHoldTheFileBytesAndWriteNoFile)
{
    Frame frame = MakeFrame(800, 600, 8, 2, 0, 0);
    std::string file = File("typed.jk");
    _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, file, 75);
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    std::vector<uint8_t> written = test::ReadFileBytes(file);
    // Both copies are taken before KORVAX_FREE, as the record's buffer is gone after it. The file
    // is then removed so that the exists check in the loop can only find one written there.
    std::vector<uint8_t> buffer(p.output_buffer, p.output_buffer + p.output_length);
    EXPECT_EQ(written, buffer);
    KORVAX_FREE(&p);
    fs::remove(file);
    for (int32_t type : {0, 1, 2, 3, 6, -1}) {
        _JPEG2K_CORE_PROPERTIES q = RecordFor(frame, file, 75);
        ASSERT_EQ(KORVAX_WRITE(&q, static_cast<_KORVAXIOTYPE>(type)), KORVAX_OK) << type;
        EXPECT_FALSE(fs::exists(file)) << type;
        ASSERT_EQ(q.output_length, static_cast<int32_t>(buffer.size())) << type;
        EXPECT_EQ(std::memcmp(q.output_buffer, buffer.data(), buffer.size()), 0) << type;
        KORVAX_FREE(&q);
    }
    // The scrambled bytes start with the scrambled SOC and SIZ markers.
    EXPECT_EQ(buffer[0] ^ SCRAMBLE_KEY, 0xFF);
    EXPECT_EQ(buffer[1] ^ SCRAMBLE_KEY, 0x4F);
}

TEST_F(Entries, RatesOutsideTheirRangeFailAndChangeNothing)
{
    Frame frame = MakeFrame(1024, 768, 8, 1, 0, 0);
    // At 1024 x 768 the product of rate and pixels is 2146959360 for rate 2730, which still fits
    // in 32 bits, and 2147745792 for 2731, which does not. So 2731 is the first rate past the
    // upper limit at this size.
    for (int32_t rate : {0, -75, 2731, INT32_MAX}) {
        std::string file = File("rate.jk");
        _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, file, rate);
        // The length and the pointer are set to recognizable values to show that a refused call
        // writes neither. This record must not go to KORVAX_FREE, because its buffer is a local
        // variable.
        p.output_length = 1234;
        unsigned char marker = 0;
        p.output_buffer = &marker;
        unsigned char* held = Library().output_buffer;
        EXPECT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_ENCODE_FAILURE) << rate;
        EXPECT_EQ(p.output_length, 1234);
        EXPECT_EQ(p.output_buffer, &marker);
        EXPECT_EQ(Library().output_buffer, held);
        EXPECT_FALSE(fs::exists(File("rate.jk")));
    }
}

TEST_F(Entries, AShorterFileOverALongerOneStillReadsBack)
{
    Frame first = MakeFrame(640, 480, 8, 1, 0, 0, 1);
    Frame second = MakeFrame(640, 480, 8, 1, 0, 0, 2);
    std::string file = File("over.jk");
    // Rate 300 allows 153600 bytes here and rate 25 only 12800, which makes the second codestream
    // much the shorter one.
    _JPEG2K_CORE_PROPERTIES p = RecordFor(first, file, 300);
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    int32_t long_length = p.output_length;
    KORVAX_FREE(&p);
    _JPEG2K_CORE_PROPERTIES q = RecordFor(second, file, 25);
    ASSERT_EQ(KORVAX_WRITE(&q, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    ASSERT_LT(q.output_length, long_length);
    std::vector<uint8_t> expected(q.output_buffer, q.output_buffer + q.output_length);
    KORVAX_FREE(&q);
    // The write replaces the start of the file and leaves the old tail behind it. The reader must
    // therefore stop at the end of the new codestream and ignore what follows.
    EXPECT_EQ(static_cast<int32_t>(fs::file_size(file)), long_length);

    // The file decodes like the new codestream alone.
    std::string alone = File("alone.jk");
    std::ofstream(alone, std::ios::binary).write(reinterpret_cast<const char*>(expected.data()),
                                                 static_cast<std::streamsize>(expected.size()));
    Frame from_file = second, from_alone = second;
    EXPECT_EQ(Read(file, from_file).decode, KORVAX_OK);
    EXPECT_EQ(Read(alone, from_alone).decode, KORVAX_OK);
    EXPECT_EQ(from_file.bytes, from_alone.bytes);
}

TEST_F(Entries, OneComponentFilesDecodeButDoNotExport)
{
    Frame frame = MakeFrame(640, 480, 8, 1, 0, 0);
    std::string file = File("grey.jk");
    _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, file, 75);
    // Only the component count changes; the record still describes the same three-channel frame.
    p.num_components = 1;
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    KORVAX_FREE(&p);
    Frame back = frame;
    std::vector<uint8_t> before = back.bytes;
    ReadBack r = Read(file, back);
    EXPECT_EQ(r.decode, KORVAX_OK);
    EXPECT_EQ(r.components, 1);
    EXPECT_EQ(back.bytes, before);  // nothing exported
    EXPECT_FALSE(Library().held_image);  // but released
}

TEST_F(Entries, SixteenBitFilesNeedThePrecisionResetBeforeExport)
{
    Frame frame = MakeFrame(640, 480, 16, 1, 0, 0);
    std::string file = File("deep.jk");
    ASSERT_EQ(EncodeToFile(frame, file, 2600), KORVAX_OK);

    Frame back = frame;
    std::fill(back.bytes.begin(), back.bytes.end(), 0);
    // The sizes handed in differ from the file's on purpose: decoded_width must come back as 640,
    // from the file.
    _JPEG2K_CORE_PROPERTIES r = ReadRecord(file, 1024, 768);
    ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    EXPECT_EQ(r.precision, 16);
    EXPECT_EQ(r.decoded_width, 640);
    r.pixels = back.bytes.data();
    r.stride = back.stride;
    r.channel_order = 1;
    EXPECT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);  // refused: precision is 16
    EXPECT_TRUE(Library().held_image);
    EXPECT_TRUE(std::all_of(back.bytes.begin(), back.bytes.end(), [](uint8_t b) { return b == 0; }));
    r.precision = 8;
    EXPECT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    EXPECT_FALSE(Library().held_image);
    // Comparing whole buffers works because the frame has no padding and the rate is large enough
    // for an exact round trip.
    EXPECT_EQ(back.bytes, frame.bytes);
}

TEST_F(Entries, ExportRefusalsAndNoImageHeld)
{
    Frame frame = MakeFrame(640, 480, 8, 1, 0, 0);
    std::string file = File("order.jk");
    ASSERT_EQ(EncodeToFile(frame, file, 75), KORVAX_OK);

    // Channel order 3 writes nothing and releases the image.
    Frame back = frame;
    back.channel_order = 3;
    std::vector<uint8_t> before = back.bytes;
    EXPECT_EQ(Read(file, back).pixels, KORVAX_OK);
    EXPECT_EQ(back.bytes, before);
    EXPECT_FALSE(Library().held_image);

    // A stride shorter than a row is refused and the image stays held.
    _JPEG2K_CORE_PROPERTIES r = ReadRecord(file);
    ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    r.pixels = back.bytes.data();
    // One sample less than the 1920 of a full row. The refusal also returns KORVAX_OK, so the held
    // image is what tells it from an export, and the same record can be used again once its stride
    // is corrected.
    r.stride = 3 * 640 - 1;
    r.channel_order = 1;
    EXPECT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    EXPECT_TRUE(Library().held_image);
    r.stride = 3 * 640;
    EXPECT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    EXPECT_FALSE(Library().held_image);
    // A second type 2 finds nothing held: refused, the buffer untouched.
    std::fill(back.bytes.begin(), back.bytes.end(), 0x11);
    EXPECT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    EXPECT_TRUE(std::all_of(back.bytes.begin(), back.bytes.end(), [](uint8_t b) { return b == 0x11; }));
}

TEST_F(Entries, InitAndWriteForgetTheHeldOutputBufferWithoutReleasingIt)
{
    // A host may still use the old buffer; it calls KORVAX_FREE first when it
    // wants the memory back. (The test gives it back itself.)
    Frame frame = MakeFrame(640, 480, 8, 1, 0, 0);
    std::string file = File("forget.jk");
    _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, file, 75);
    // KORVAX_WRITE encodes for this read type too and leaves the codestream in the output buffer.
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    unsigned char* first = p.output_buffer;
    std::vector<uint8_t> first_bytes(first, first + p.output_length);
    ASSERT_EQ(KORVAX_WRITE(&p, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    // The first buffer is still allocated, so the second one cannot share its address.
    EXPECT_NE(p.output_buffer, first);
    EXPECT_EQ(std::vector<uint8_t>(first, first + first_bytes.size()), first_bytes);  // still readable
    std::free(first);
    // The pointer has to be saved before KORVAX_INIT, which clears the library's copy. The test
    // then frees the memory itself, and that is valid only if the KORVAX_FREE in between released
    // nothing.
    unsigned char* second = Library().output_buffer;
    EXPECT_EQ(second, p.output_buffer);
    KORVAX_INIT(&p);
    EXPECT_EQ(Library().output_buffer, nullptr);
    KORVAX_FREE(&p);  // nothing held any more
    std::free(second);
}

TEST_F(Entries, AnEncodeBetweenTheTwoReadCallsLeavesTheHeldImageAlone)
{
    Frame a = MakeFrame(640, 480, 8, 1, 0, 0, 3);
    // The other frame has a different size, so an encode that disturbed the held image would show
    // in the export. The first file's rate of 2000 makes the comparison with the source exact.
    Frame b = MakeFrame(800, 600, 8, 1, 0, 0, 4);
    std::string file = File("held.jk");
    ASSERT_EQ(EncodeToFile(a, file, 2000), KORVAX_OK);
    _JPEG2K_CORE_PROPERTIES r = ReadRecord(file);
    ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_DECODE_FILE), KORVAX_OK);
    std::string other = File("other.jk");
    _JPEG2K_CORE_PROPERTIES w = RecordFor(b, other, 75);
    ASSERT_EQ(KORVAX_WRITE(&w, KORVAX_IO_ENCODE_FILE), KORVAX_OK);
    KORVAX_FREE(&w);
    Frame back = a;
    std::fill(back.bytes.begin(), back.bytes.end(), 0);
    r.pixels = back.bytes.data();
    r.stride = back.stride;
    r.channel_order = 1;
    ASSERT_EQ(KORVAX_READ(&r, KORVAX_IO_GET_PIXELS), KORVAX_OK);
    EXPECT_EQ(back.bytes, a.bytes);
}

TEST_F(Entries, FileFailuresAreReported)
{
    Frame frame = MakeFrame(640, 480, 8, 1, 0, 0);
    std::string unwritable = File("missing-folder/x.jk");
    _JPEG2K_CORE_PROPERTIES p = RecordFor(frame, unwritable, 75);
    EXPECT_EQ(KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE), KORVAX_FILE_FAILURE);
    // Encoding comes before the file is opened, so the caller owns a complete buffer even after a
    // file failure and has to give it back.
    EXPECT_GT(p.output_length, 0);  // the encode itself succeeded
    EXPECT_NE(p.output_buffer, nullptr);
    KORVAX_FREE(&p);

    Frame back = frame;
    ReadBack r = Read(File("no-such-file.jk"), back);
    EXPECT_EQ(r.decode, KORVAX_FILE_FAILURE);
    EXPECT_FALSE(Library().held_image);
    r = Read(folder_.Path().string(), back);  // a folder is not a file
    EXPECT_EQ(r.decode, KORVAX_FILE_FAILURE);
}

// Replaces the whole file, unlike KORVAX_WRITE. The loop over truncations reuses one name and
// needs this, or a short cut would be followed by the remains of a longer one.
void WriteBytes(const std::string& file, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Entries, ReadsPlainCodestreamsOtherKeysAndJp2)
{
    Frame frame = MakeFrame(640, 480, 8, 1, 0, 0);
    std::string file = File("source.jk");
    ASSERT_EQ(EncodeToFile(frame, file, 300), KORVAX_OK);
    // The decoded picture is the yardstick, not the source frame, since rate 300 allows only half
    // a byte per pixel and need not give the source back.
    Frame expected = frame;
    ASSERT_EQ(Read(file, expected).decode, KORVAX_OK);

    std::vector<uint8_t> plain = test::ReadFileBytes(file);
    // Scrambling is an XOR, so applying the same key again restores the plain codestream. With
    // 0x33 its first bytes FF 4F become CC 7C; Read passes no key, so the library has to cope with
    // that from the file alone.
    ScrambleBytes(plain.data(), static_cast<int32_t>(plain.size()), SCRAMBLE_KEY);
    std::vector<uint8_t> other_key = plain;
    ScrambleBytes(other_key.data(), static_cast<int32_t>(other_key.size()), 0x33);
    // A minimal JP2 file: the 12-byte signature box, a 20-byte file type box, then straight on to
    // the codestream box without a header box between them.
    std::vector<uint8_t> jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                                0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    std::vector<uint8_t> box;
    // A box length counts its own 8 bytes of length and type as well as the content.
    test::PutBytes(box, static_cast<uint32_t>(plain.size() + 8), 4);
    jp2.insert(jp2.end(), box.begin(), box.end());
    jp2.insert(jp2.end(), {'j', 'p', '2', 'c'});
    jp2.insert(jp2.end(), plain.begin(), plain.end());
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
             {"plain.j2k", plain}, {"other.jk", other_key}, {"wrapped.jp2", jp2}}) {
        WriteBytes(File(name), bytes);
        Frame back = frame;
        EXPECT_EQ(Read(File(name), back).decode, KORVAX_OK) << name;
        EXPECT_EQ(back.bytes, expected.bytes) << name;
    }
}

TEST_F(Entries, DamagedFilesFailWithoutHarm)
{
    Frame frame = MakeFrame(640, 480, 8, 2, 0, 0);
    std::string file = File("good.jk");
    ASSERT_EQ(EncodeToFile(frame, file, 75), KORVAX_OK);
    std::vector<uint8_t> good = test::ReadFileBytes(file);

    // Not a codestream at all: nothing is kept and the sizes read 0.
    WriteBytes(File("junk.jk"), {1, 2, 3, 4, 5, 6, 7, 8});
    Frame back = frame;
    ReadBack r = Read(File("junk.jk"), back);
    EXPECT_EQ(r.decode, KORVAX_DECODE_FAILURE);
    EXPECT_EQ(r.width, 0);
    EXPECT_EQ(r.components, 0);

    // Cut after SIZ: a failed decode that keeps the declared size, with
    // zero samples where nothing was decoded.
    WriteBytes(File("cut.jk"), std::vector<uint8_t>(good.begin(), good.begin() + 300));
    r = Read(File("cut.jk"), back);
    EXPECT_EQ(r.decode, KORVAX_DECODE_FAILURE);
    EXPECT_EQ(r.width, 640);
    EXPECT_EQ(r.height, 480);
    EXPECT_EQ(r.pixels, KORVAX_OK);
    EXPECT_TRUE(std::all_of(back.bytes.begin(), back.bytes.end(), [](uint8_t b) { return b == 0; }));

    // Truncations at many points always fail; byte flips never harm.
    std::mt19937 random(11);
    for (int i = 0; i < 40; ++i) {
        // The cut lies between 0 and size - 1, so at least the last byte is missing, and a cut of
        // 0 gives an empty file.
        size_t cut = random() % good.size();
        WriteBytes(File("t.jk"), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)));
        EXPECT_NE(Read(File("t.jk"), back).decode, KORVAX_OK) << cut;
        std::vector<uint8_t> flipped = good;
        // The mask is between 1 and 255, so each XOR changes its byte, though hits on the same
        // place can cancel out.
        for (int k = 0; k < 3; ++k) flipped[random() % flipped.size()] ^= static_cast<uint8_t>(1 + random() % 255);
        WriteBytes(File("f.jk"), flipped);
        _KORVAX_ERROR result = Read(File("f.jk"), back).decode;
        // Either result is accepted, as a flip may alter only coded samples. A file failure would
        // be wrong, because the file itself can be read.
        EXPECT_TRUE(result == KORVAX_OK || result == KORVAX_DECODE_FAILURE);
    }
}

}  // namespace
}  // namespace korvax
