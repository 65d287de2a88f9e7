// The small exported calls and the acceptance check.
#include <gtest/gtest.h>

#include <cstring>

#include "api/library.h"
#include "korvax.h"

namespace {

// Sets each byte of the record to 0xA5, so no field starts out holding the default it is checked
// for, and a field that a call leaves unwritten shows up.
_JPEG2K_CORE_PROPERTIES Garbage()
{
    _JPEG2K_CORE_PROPERTIES p;
    std::memset(&p, 0xA5, sizeof p);
    return p;
}

TEST(Library, InitWritesEveryDefaultOverGarbage)
{
    _JPEG2K_CORE_PROPERTIES p = Garbage();
    EXPECT_EQ(KORVAX_INIT(&p), KORVAX_OK);
    EXPECT_EQ(p.pixels, nullptr);
    EXPECT_EQ(p.width, 0);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(p.stride, 0);
    EXPECT_EQ(p.num_components, 3);
    EXPECT_EQ(p.bits_per_sample, 8);
    EXPECT_EQ(p.bottom_up, 0);
    EXPECT_EQ(p.channel_order, 2);
    EXPECT_EQ(p.file_name, nullptr);
    EXPECT_EQ(p.output_buffer, nullptr);
    EXPECT_EQ(p.output_length, 0);
    EXPECT_EQ(p.precision, 8);
    EXPECT_EQ(p.decoded_width, 0);
    EXPECT_EQ(p.decoded_height, 0);
    EXPECT_EQ(p.decoded_components, 3);
    EXPECT_EQ(p.rate, 75);
}

TEST(Library, ErrorTexts)
{
    // -2 lies between codes that have texts of their own but still gets the fallback, as do a
    // positive code, the first code below the known ones and INT32_MIN.
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {{0, "OK"},
                 {-1, "ENCODE FAILURE"},
                 {-3, "FILE FAILURE"},
                 {-4, "DECODE FAILURE"},
                 {-2, "UNKNOWN ERROR"},
                 {1, "UNKNOWN ERROR"},
                 {-5, "UNKNOWN ERROR"},
                 {INT32_MIN, "UNKNOWN ERROR"}};
    for (const auto& c : cases)
        EXPECT_STREQ(KORVAX_ERRORSTRING(static_cast<_KORVAX_ERROR>(c.code)), c.text) << c.code;
}

TEST(Library, VersionTextHasAStableAddress)
{
    const char* first = KORVAX_GETVERSION();
    EXPECT_STREQ(first, "Version 2.2 Release");
    // Were the text filled in only once, the last check would read "Xersion 2.2 Release".
    // EXPECT_EQ compares the two pointers, EXPECT_STREQ the characters behind them.
    const_cast<char*>(first)[0] = 'X';  // the buffer is refilled at every call
    EXPECT_EQ(KORVAX_GETVERSION(), first);
    EXPECT_STREQ(first, "Version 2.2 Release");
}

TEST(Library, FreeWithNothingHeldAndTwiceDoesNothing)
{
    _JPEG2K_CORE_PROPERTIES p;
    KORVAX_INIT(&p);
    EXPECT_EQ(KORVAX_FREE(&p), KORVAX_OK);
    EXPECT_EQ(KORVAX_FREE(&p), KORVAX_OK);
    // Looks at the pointer the library itself holds, which is separate from the record's
    // output_buffer field.
    EXPECT_EQ(korvax::Library().output_buffer, nullptr);
}

// Width and height must match as a pair: 640x600 joins the width of one accepted size to the
// height of another and is refused, and so is 480x640, an accepted size turned round.
TEST(Library, AcceptanceNeedsPrecision8AndAFrameSize)
{
    const struct {
        int32_t precision, width, height;
        bool accepted;
    } cases[] = {{8, 640, 480, true},    {8, 800, 600, true},    {8, 1024, 768, true},
                 {16, 640, 480, false},  {8, 640, 600, false},   {8, 1920, 1080, false},
                 {8, 480, 640, false},   {0, 1024, 768, false}};
    for (const auto& c : cases) {
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.precision = c.precision;
        p.width = c.width;
        p.height = c.height;
        EXPECT_EQ(korvax::AcceptsRecord(p), c.accepted) << c.precision << " " << c.width << "x" << c.height;
    }
}

TEST(Library, RefusedCallsChangeNothing)
{
    struct Call {
        bool write;
        int32_t io_type;
        int32_t precision, width, height;
    };
    // The first four records fail acceptance by precision or size. The last three are acceptable
    // 8-bit 640x480 records, so there only the I/O type can cause the refusal.
    const Call calls[] = {
        {false, 0, 16, 640, 480}, {true, 4, 16, 640, 480}, {false, 0, 8, 640, 600},
        {true, 4, 8, 1920, 1080}, {false, 1, 8, 640, 480}, {false, 3, 8, 640, 480},
        {true, 5, 8, 640, 480},
    };
    for (const Call& c : calls) {
        // Starting from garbage leaves pixels and output_buffer as wild pointers, so a refused
        // call has to return before it follows either.
        _JPEG2K_CORE_PROPERTIES p = Garbage();
        p.precision = c.precision;
        p.width = c.width;
        p.height = c.height;
        p.file_name = "/nonexistent/korvax-refused";
        _JPEG2K_CORE_PROPERTIES before = p;
        // Library state outlives a single test, so the pointer is compared with its value before
        // the call and not with null.
        unsigned char* held = korvax::Library().output_buffer;
        _KORVAX_ERROR result = c.write ? KORVAX_WRITE(&p, static_cast<_KORVAXIOTYPE>(c.io_type))
                                       : KORVAX_READ(&p, static_cast<_KORVAXIOTYPE>(c.io_type));
        // A refusal also returns KORVAX_OK, so the result alone can't tell it from success; the
        // unchanged record and held buffer are what show it.
        EXPECT_EQ(result, KORVAX_OK);
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << (c.write ? "write " : "read ") << c.io_type;
        EXPECT_EQ(korvax::Library().output_buffer, held);
    }
}

}  // namespace
