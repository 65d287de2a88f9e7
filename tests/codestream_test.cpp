// The codestream writer and reader: the writer's bytes, the reader's state
// table and segment checks, and the refusals of what this decoder cannot read.
#include <gtest/gtest.h>

#include <random>

#include "api/write_preset.h"
#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/decoder.h"
#include "codestream/writer.h"
#include "codestream_edit.h"

namespace korvax {
namespace {

using test::Codestream;
using test::FindSegment;
using test::JoinCodestream;
using test::MakeSegment;
using test::PutBytes;
using test::SplitCodestream;

// An image of the encoder's kind with a pattern in every component.
std::unique_ptr<Image> PatternImage(int32_t width, int32_t height, int32_t components, int32_t precision,
                                    uint32_t seed = 1)
{
    // The generator is seeded afresh in each call, so equal arguments give equal images. Encode
    // relies on this when it builds its input and its reference separately.
    auto image = std::make_unique<Image>();
    image->x1 = width;
    image->y1 = height;
    image->num_components = components;
    image->components.resize(static_cast<size_t>(components));
    std::mt19937 random(seed);
    // Largest sample value: 255 for 8 bits, 65535 for 16.
    int32_t max = (1 << precision) - 1;
    for (int32_t c = 0; c < components; ++c) {
        ImageComponent& component = image->components[c];
        component.precision = precision;
        component.samples.resize(static_cast<size_t>(width) * height);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                // A ramp that wraps at the top of the range, shifted by 50 per component so that
                // the planes differ. For x 10, y 2 in component 1 it is 70 + 6 + 50 = 126.
                int32_t smooth = (x * 7 + y * 3 + c * 50) % (max + 1);
                int32_t noise = static_cast<int32_t>(random() % 9) - 4;
                // The noise runs from -4 to 4, so near either end of the range the sum can leave
                // it: a ramp value of 2 with noise -4 would be -2 and is stored as 0.
                component.samples[static_cast<size_t>(y) * width + x] = std::clamp(smooth + noise, 0, max);
            }
        }
    }
    return image;
}

// The codestream together with an image equal to the one it was made from, which tests compare
// with the decoder's result.
struct Encoded {
    std::vector<uint8_t> bytes;
    std::unique_ptr<Image> image;
};

// Encodes with the encoder's settings and the given budget; the bytes are
// empty when the encode failed.
Encoded Encode(int32_t width, int32_t height, int32_t components, int32_t precision, int32_t budget)
{
    CodestreamContext codestream;
    Encoded encoded;
    // The reference is built apart from the input, because the input goes to the encoder and is
    // then handed to ReleaseCodingState.
    encoded.image = PatternImage(width, height, components, precision);
    std::unique_ptr<Image> input = PatternImage(width, height, components, precision);
    auto params = std::make_unique<CodingParameters>();
    // Parameters that cannot be made for this image and budget end the encode here, with the
    // reference image set and the bytes still empty.
    if (!CInterfaceParameters(*input, budget, *params).Ok()) return encoded;
    // The encoder gets two bytes more than the budget, so a codestream may be up to budget + 2
    // bytes long. HeadersOfThe640x480Frame checks that same bound.
    std::vector<uint8_t> buffer(static_cast<size_t>(budget) + 2);
    int32_t length = EncodeCodestream(codestream, *input, *params, buffer.data(), budget + 2);
    ReleaseCodingState(codestream, input, params);
    // Cuts the buffer to what was written. A length of 0 leaves it empty, which the tests take as
    // a failed encode.
    buffer.resize(static_cast<size_t>(length));
    encoded.bytes = std::move(buffer);
    return encoded;
}

// The outcome of one decode. The result is the number of codestream bytes read through EOC, or 0
// when the decode was refused.
struct Decoded {
    int32_t result = 0;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
};

// The context belongs to the caller, who can run several decodes through it and read its refusal
// afterwards. After looking at the image and parameters the caller hands them back with
// ReleaseCodingState.
Decoded Decode(CodestreamContext& codestream, const std::vector<uint8_t>& bytes)
{
    Decoded decoded;
    decoded.result = DecodeCodestream(codestream, bytes.data(), static_cast<int32_t>(bytes.size()), decoded.image,
                                      decoded.params);
    return decoded;
}

// Compares the component counts first, so that the loop stays inside both images, then whole
// sample vectors, so planes of different sizes differ too. Precision and image position are not
// compared.
bool SamePlanes(const Image& a, const Image& b)
{
    if (a.num_components != b.num_components) return false;
    for (int32_t c = 0; c < a.num_components; ++c) {
        if (a.components[c].samples != b.components[c].samples) return false;
    }
    return true;
}

// Compares the headers byte for byte. The budget is 640 * 480 / 8 = 38400 bytes, one bit per pixel
// over all three components.
TEST(CodestreamWriter, HeadersOfThe640x480Frame)
{
    Encoded encoded = Encode(640, 480, 3, 8, 640 * 480 / 8);
    const std::vector<uint8_t>& b = encoded.bytes;
    ASSERT_FALSE(b.empty());
    // Lengths count themselves but not the marker: Lsiz is 38 + 3 * 3 = 47 (0x2F). COD gives 5
    // levels and code-block exponents stored less 2, so 4 means 64 samples. Each QCD step holds
    // its exponent in the top five bits: 0x40 is 8 for LL, 0x48 is 9 for HL and LH, 0x50 is 10 for
    // HH.
    const std::vector<uint8_t> main_header = {
        0xFF, 0x4F,  // SOC
        0xFF, 0x51, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x01, 0xE0, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x07, 0x01, 0x01, 0x07, 0x01, 0x01, 0x07, 0x01,
        0x01,  // SIZ
        0xFF, 0x52, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05, 0x04, 0x04, 0x00, 0x01,  // COD
        0xFF, 0x5C, 0x00, 0x13, 0x40, 0x40, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50, 0x48, 0x48, 0x50, 0x48,
        0x48, 0x50, 0x48, 0x48, 0x50,  // QCD
        0xFF, 0x64, 0x00, 0x18, 0x00, 0x00, 'C', 'r', 'e', 'a', 't', 'o', 'r', ':', ' ', 'Z', '2', '0',
        '0', '0', ' ', 'c', 'o', 'd', 'e', 'c',  // COM
    };
    // SOC 2, SIZ 49, COD 14, QCD 21 and COM 26 bytes. COD therefore starts at byte 51 and COM at
    // byte 86, offsets used again below.
    ASSERT_EQ(main_header.size(), 112u);
    EXPECT_TRUE(std::equal(main_header.begin(), main_header.end(), b.begin()));

    // The tile-part header: SOT, COD, QCD, then COC and QCC of components 1, 2.
    std::vector<uint8_t> tile_header = {0xFF, 0x90, 0x00, 0x0A, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x01};
    // Bytes 51 to 85 of the main header are its COD and QCD, which the tile-part header repeats
    // unchanged.
    tile_header.insert(tile_header.end(), main_header.begin() + 51, main_header.begin() + 86);
    for (uint8_t c = 1; c <= 2; ++c) {
        for (uint8_t v : {0xFF, 0x53, 0x00, 0x09, int(c), 0x00, 0x05, 0x04, 0x04, 0x00, 0x01}) tile_header.push_back(v);
        for (uint8_t v : {0xFF, 0x5D, 0x00, 0x14, int(c), 0x40, 0x40}) tile_header.push_back(v);
        // One HL, LH, HH triple for each of the 5 levels. With the LL step pushed before them that
        // makes 16 steps, as in QCD.
        for (int r = 0; r < 5; ++r) {
            for (uint8_t v : {0x48, 0x48, 0x50}) tile_header.push_back(v);
        }
    }
    tile_header.push_back(0xFF);
    tile_header.push_back(0x93);
    // SOT 12, COD and QCD 35, COC and QCC 33 for each of two components, SOD 2.
    ASSERT_EQ(tile_header.size(), 115u);
    // Psot lies 6 bytes into the SOT segment, which starts at byte 112.
    uint32_t psot = (b[118] << 24) | (b[119] << 16) | (b[120] << 8) | b[121];
    // Psot depends on how long the packet data came out, so the expected header takes it from the
    // output. The comparison below therefore says nothing about Psot; the check of the total size
    // does.
    std::copy(b.begin() + 118, b.begin() + 122, tile_header.begin() + 6);
    EXPECT_TRUE(std::equal(tile_header.begin(), tile_header.end(), b.begin() + 112));
    // Psot covers the tile-part header and its data; EOC ends the codestream.
    EXPECT_EQ(b.size(), 112 + psot + 2);
    EXPECT_EQ(b[b.size() - 2], 0xFF);
    EXPECT_EQ(b[b.size() - 1], 0xD9);
    EXPECT_LE(b.size(), 640u * 480 / 8 + 2);
}

TEST(CodestreamWriter, SixteenBitAndOneComponentVariants)
{
    Encoded wide = Encode(64, 48, 3, 16, 4000);
    ASSERT_FALSE(wide.bytes.empty());
    // Byte 42 is SOC (2), marker and length of SIZ (4) and the 36 bytes of fields before the
    // components. Ssiz stores the precision less 1, so 16 bits give 15.
    EXPECT_EQ(wide.bytes[42], 0x0F);  // Ssiz of component 0
    Codestream split = SplitCodestream(wide.bytes);
    const test::Segment& qcd = split.main_header[FindSegment(split.main_header, MARKER_QCD)];
    // Body byte 0 is the style with the guard bits, so the steps start at byte 1. The exponent
    // sits above three low bits: 16 << 3 is 0x80, 17 << 3 is 0x88 and 18 << 3 is 0x90.
    EXPECT_EQ(qcd.body[1], 0x80);  // LL: exponent 16
    EXPECT_EQ(qcd.body[2], 0x88);  // HL, LH: 17
    EXPECT_EQ(qcd.body[3], 0x88);
    EXPECT_EQ(qcd.body[4], 0x90);  // HH: 18

    Encoded grey = Encode(64, 48, 1, 8, 4000);
    ASSERT_FALSE(grey.bytes.empty());
    Codestream one = SplitCodestream(grey.bytes);
    ASSERT_EQ(one.tile_parts.size(), 1u);
    // COC and QCC are written for the components after the first, so a grey image has neither.
    EXPECT_EQ(FindSegment(one.tile_parts[0].header, MARKER_COC), -1);
    EXPECT_EQ(FindSegment(one.tile_parts[0].header, MARKER_QCC), -1);
    const test::Segment& cod = one.main_header[FindSegment(one.main_header, MARKER_COD)];
    EXPECT_EQ(cod.body[4], 0);  // no component transform
}

// The two headers of this frame take 112 + 115 = 227 bytes, so even the largest budget here, 200 +
// 2, ends before the first packet.
TEST(CodestreamWriter, BufferTooSmallForTheHeadersFails)
{
    for (int32_t budget : {0, 10, 100, 200}) {
        Encoded encoded = Encode(640, 480, 3, 8, budget);
        EXPECT_TRUE(encoded.bytes.empty()) << budget;
    }
}

// The sizes cover odd dimensions, a single pixel and an image far wider than high. The budget of
// four bytes per sample plus 2000 leaves room for the headers even at 1 x 1, where it is 2004. One
// context serves all the cases.
TEST(CodestreamReader, OwnCodestreamsDecodeExactlyAtALosslessBudget)
{
    CodestreamContext codestream;
    const struct {
        int32_t width, height, components, precision;
    } cases[] = {{64, 48, 3, 8}, {33, 17, 1, 8}, {40, 40, 3, 16}, {1, 1, 1, 8}, {130, 5, 3, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.components << " @" << c.precision);
        Encoded encoded = Encode(c.width, c.height, c.components, c.precision,
                                 c.width * c.height * c.components * 4 + 2000);
        ASSERT_FALSE(encoded.bytes.empty());
        std::vector<uint8_t> padded = encoded.bytes;
        padded.insert(padded.end(), {0x12, 0xFF, 0x4F, 0x00});  // old bytes after EOC are never read
        Decoded decoded = Decode(codestream, padded);
        // The result counts the codestream through EOC, not the four bytes added after it.
        EXPECT_EQ(decoded.result, static_cast<int32_t>(encoded.bytes.size()));
        ASSERT_TRUE(decoded.image);
        EXPECT_TRUE(SamePlanes(*decoded.image, *encoded.image));
        ReleaseCodingState(codestream, decoded.image, decoded.params);
        // The release takes both pointers by reference and leaves them empty.
        EXPECT_FALSE(decoded.image);
        EXPECT_FALSE(decoded.params);
    }
}

// A small three-component codestream to edit.
Codestream SmallCodestream()
{
    // With three components the main header has the same layout as in the 640 x 480 frame: SIZ at
    // byte 2, COD at 51 and 112 bytes in all. The positions in the expected refusal texts rest on
    // this.
    Encoded encoded = Encode(32, 24, 3, 8, 32 * 24 * 3 * 4);
    return SplitCodestream(encoded.bytes);
}

// The body of a main header segment, to be edited in place. A missing segment throws, so an edit
// that does not fit its codestream fails the test. The reference holds until segments are added to
// or removed from the main header.
std::vector<uint8_t>& Body(Codestream& cs, int32_t code)
{
    int i = FindSegment(cs.main_header, code);
    if (i < 0) throw std::runtime_error("segment missing");
    return cs.main_header[i].body;
}

// The tile-part header of our files repeats COD and QCD; tests that change
// the main header's segments drop the tile-part's copies.
void MainHeaderOnly(Codestream& cs)
{
    // This drops COC and QCC too, so components 1 and 2 also fall back to the main header. Left in
    // place, the tile-part's COD and QCD would take precedence over the edited ones.
    cs.tile_parts[0].header.clear();
}

// A change to a codestream that must leave it decodable to the same image. Plain function pointers
// are enough because the lambdas capture nothing.
struct Edit {
    const char* what;
    void (*apply)(Codestream&);
};

// A refused edit, with the reason the escape carries and a part of its text.
struct Refusal {
    const char* what;
    void (*apply)(Codestream&);
    Reason reason;
    const char* text;
};

// Each edit spoils one thing in a fresh codestream. All decodes share one context, so each refusal
// must also leave it fit for the next decode.
TEST(CodestreamReader, RefusesWhatItCannotDecode)
{
    CodestreamContext codestream;
    // Offsets into a body leave out marker and length. For SIZ: Rsiz at 0, Xsiz 2, Ysiz 6, XOsiz
    // 10, YOsiz 14, XTsiz 18, YTsiz 22, XTOsiz 26, YTOsiz 30, Csiz 34, then three bytes per
    // component from 36. For COD: Scod 0, progression 1, layers 2, component transform 4, levels
    // 5, code-block exponents 6 and 7, style 8, wavelet 9.
    const Refusal edits[] = {
        {"Lsiz not 38 + 3 Csiz", [](Codestream& cs) { Body(cs, MARKER_SIZ).push_back(0); }, Reason::DAMAGED, "Lsiz 48 does not match 3 components (SIZ segment at byte 2)"},
        {"Rsiz with extensions", [](Codestream& cs) { Body(cs, MARKER_SIZ)[0] = 0x80; }, Reason::UNSUPPORTED, "extensions (Rsiz 0x8000)"},
        {"Xsiz beyond 2^31 - 1", [](Codestream& cs) { Body(cs, MARKER_SIZ)[2] = 0x80; }, Reason::LIMIT, "a size of 2^31 or more (SIZ segment at byte 2)"},
        {"empty image", [](Codestream& cs) { std::fill_n(Body(cs, MARKER_SIZ).begin() + 2, 4, 0); }, Reason::DAMAGED, "the image area is empty"},
        {"tile width 0", [](Codestream& cs) { std::fill_n(Body(cs, MARKER_SIZ).begin() + 18, 4, 0); }, Reason::DAMAGED, "a tile size of 0"},
        {"tile grid past the image origin",
         [](Codestream& cs) {
             // The fields are big-endian, so bytes 13 and 29 are the low bytes of XOsiz and
             // XTOsiz. Column 5 of the image would lie to the left of the first tile.
             std::vector<uint8_t>& siz = Body(cs, MARKER_SIZ);
             siz[13] = 5;  // XOsiz 5
             siz[29] = 6;  // XTOsiz 6 > XOsiz
         }, Reason::DAMAGED, "the tile grid does not cover the image origin"},
        {"65536 tiles",
         [](Codestream& cs) {
             // An image 65536 wide and 1 high in tiles 1 wide gives 65536 x 1 tiles, one more than
             // the 65535 the standard allows.
             std::vector<uint8_t>& siz = Body(cs, MARKER_SIZ);
             std::vector<uint8_t> size;
             PutBytes(size, 65536, 4);
             std::copy(size.begin(), size.end(), siz.begin() + 2);  // Xsiz
             // PutBytes appends, so the value 1 is in bytes 4 to 7 of size, behind the 65536.
             PutBytes(size, 1, 4);
             std::copy(size.begin() + 4, size.end(), siz.begin() + 6);  // Ysiz 1
             std::copy(size.begin() + 4, size.end(), siz.begin() + 18);  // XTsiz 1
         }, Reason::DAMAGED, "65536 tiles"},
        {"precision 17", [](Codestream& cs) { Body(cs, MARKER_SIZ)[36] = 16; }, Reason::UNSUPPORTED, "precision above 16 bits"},
        {"dx 0", [](Codestream& cs) { Body(cs, MARKER_SIZ)[37] = 0; }, Reason::DAMAGED, "a sub-sampling of 0"},
        {"Csiz 0",
         [](Codestream& cs) {
             std::vector<uint8_t>& siz = Body(cs, MARKER_SIZ);
             // Keeps the 36 bytes before the component fields. JoinCodestream then writes length
             // 36 + 2 = 38, while one component needs at least 41.
             siz.resize(36);
             siz[34] = 0;
             siz[35] = 0;
         }, Reason::DAMAGED, "length 38 below 41 (SIZ segment at byte 2)"},
        {"33 decomposition levels",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // The standard allows at most 32 levels.
             Body(cs, MARKER_COD)[5] = 33;
         }, Reason::DAMAGED, "33 decomposition levels (COD segment at byte 51)"},
        {"code-block exponents 9 + 2",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // Exponents are stored less 2, so 9 means 11, above the largest allowed exponent of
             // 10.
             Body(cs, MARKER_COD)[6] = 9;
         }, Reason::DAMAGED, "code-block size exponents 11 and 6"},
        {"code-block area above 4096",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // Stored 5 and 4 mean 7 and 6. Each is in range alone, but 128 x 64 = 8192 samples
             // exceed the 4096 a code-block may hold.
             Body(cs, MARKER_COD)[6] = 5;
             Body(cs, MARKER_COD)[7] = 4;
         }, Reason::DAMAGED, "code-block size exponents 7 and 6"},
        {"high-throughput code-block style",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             Body(cs, MARKER_COD)[8] = 0x40;
         }, Reason::UNSUPPORTED, "high-throughput code-blocks"},
        {"transform 2",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             Body(cs, MARKER_COD)[9] = 2;
         }, Reason::UNSUPPORTED, "wavelet filter other than 9/7 and 5/3 (transform 2)"},
        {"no layers",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             Body(cs, MARKER_COD)[2] = 0;
             Body(cs, MARKER_COD)[3] = 0;
         }, Reason::DAMAGED, "no layer"},
        {"101 layers",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // The count is a valid one for the format but above what this decoder takes, hence
             // LIMIT and not DAMAGED.
             Body(cs, MARKER_COD)[3] = 101;
         }, Reason::LIMIT, "101 layers, more than 100"},
        {"progression 5",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             Body(cs, MARKER_COD)[1] = 5;
         }, Reason::DAMAGED, "progression order 5"},
        {"precinct bytes announced but missing",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // Bit 0 of Scod announces one precinct byte per resolution, here 6 for 5 levels, but
             // the body still ends after the wavelet byte.
             Body(cs, MARKER_COD)[0] = 1;
         }, Reason::DAMAGED, "precinct sizes past its length"},
        {"precinct exponent 0 above resolution 0",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             std::vector<uint8_t>& cod = Body(cs, MARKER_COD);
             cod[0] = 1;
             // The low half of each byte is the width exponent and the high half the height
             // exponent, so 0x07 at resolution 3 is 128 wide and 1 high. Exponent 0 is allowed at
             // resolution 0 alone.
             for (int r = 0; r < 6; ++r) cod.push_back(r == 3 ? 0x07 : 0x77);
         }, Reason::DAMAGED, "precincts of one sample above the lowest resolution"},
        {"QCD style 3",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // The low five bits are the style, the top three the guard bits: 0x43 is style 3 with
             // 2 guard bits.
             Body(cs, MARKER_QCD)[0] = 0x43;
         }, Reason::DAMAGED, "quantisation style 3"},
        {"too few step sizes for the resolutions",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             // Leaves the style byte and 9 steps. Five levels have 1 + 3 * 5 = 16 bands.
             Body(cs, MARKER_QCD).resize(10);
         }, Reason::DAMAGED, "9 step sizes for the 16 bands of tile 0 component 0"},
        {"COC of component 3 of 3",
         [](Codestream& cs) { cs.main_header.push_back(MakeSegment(MARKER_COC, {3, 0, 5, 4, 4, 0, 1})); }, Reason::DAMAGED, "component 3 of 3"},
        {"QCC of component 3 of 3",
         [](Codestream& cs) { cs.main_header.push_back(MakeSegment(MARKER_QCC, {3, 0x40, 0x40})); }, Reason::DAMAGED, "component 3 of 3"},
        {"RGN of component 7",
         [](Codestream& cs) { cs.main_header.push_back(MakeSegment(MARKER_RGN, {7, 0, 3})); }, Reason::DAMAGED, "component 7 of 3 (RGN segment at byte 112)"},
        {"POC of more volumes than a tile may have",
         [](Codestream& cs) {
             std::vector<uint8_t> entries;
             // The bound is inclusive, so there is one entry more than the limit. Seven bytes make
             // an entry: first resolution, first component, layer end in two bytes, resolution
             // end, component end and progression.
             for (int i = 0; i <= MAX_PROGRESSION_VOLUMES; ++i)
                 entries.insert(entries.end(), {0, 0, 0, 1, 6, 3, 2});
             cs.main_header.push_back(MakeSegment(MARKER_POC, entries));
         }, Reason::LIMIT, "more than"},
        {"POC of progression 5", [](Codestream& cs) { cs.main_header.push_back(MakeSegment(MARKER_POC, {0, 0, 0, 1, 6, 3, 5})); }, Reason::DAMAGED, "progression order 5"},
        {"PPM", [](Codestream& cs) { cs.main_header.push_back(MakeSegment(MARKER_PPM, {0, 0, 0, 0, 1, 0x80})); }, Reason::DAMAGED, "packed packet headers end before the tile's last packet"},
        {"PPT", [](Codestream& cs) { cs.tile_parts[0].header.push_back(MakeSegment(MARKER_PPT, {0, 0x80})); }, Reason::DAMAGED, "packed packet headers end before the tile's last packet"},
        {"no COD anywhere",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_COD));
         }, Reason::DAMAGED, "no COD for tile 0"},
        {"no QCD anywhere",
         [](Codestream& cs) {
             MainHeaderOnly(cs);
             cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_QCD));
         }, Reason::DAMAGED, "no QCD for tile 0"},
        {"Isot beyond the tiles", [](Codestream& cs) { cs.tile_parts[0].tile = 1; }, Reason::DAMAGED, "tile 1 of 1 (SOT segment at byte 112)"},
    };
    for (const Refusal& edit : edits) {
        Codestream cs = SmallCodestream();
        edit.apply(cs);
        Decoded decoded = Decode(codestream, JoinCodestream(cs));
        EXPECT_EQ(decoded.result, 0) << edit.what;
        // The escape says why, in a text made where the reader refused.
        EXPECT_EQ(codestream.refusal.reason, edit.reason) << edit.what << ": " << codestream.refusal.text;
        EXPECT_NE(codestream.refusal.text.find(edit.text), std::string::npos)
            << edit.what << ": \"" << codestream.refusal.text << "\"";
        ReleaseCodingState(codestream, decoded.image, decoded.params);
    }
}

// Each edit rearranges the headers or tile-parts without changing the picture, so the samples must
// still match the reference exactly.
TEST(CodestreamReader, ReadsWhatOtherWritersDo)
{
    CodestreamContext codestream;
    Encoded reference = Encode(32, 24, 3, 8, 32 * 24 * 3 * 4);
    const Edit edits[] = {
        {"COD and QCD only in the tile-part header (earlier files)",
         [](Codestream& cs) {
             cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_COD));
             // The index is looked up again here because the first erase has moved the segments
             // behind it.
             cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_QCD));
         }},
        {"COD, COC, QCD, QCC only in the main header",
         [](Codestream& cs) {
             // The copy is taken before the clear, since the component segments are moved from it
             // to the main header. COD and QCD are already there.
             std::vector<test::Segment> header = cs.tile_parts[0].header;
             cs.tile_parts[0].header.clear();
             for (const test::Segment& s : header)
                 if (s.code == MARKER_COC || s.code == MARKER_QCC) cs.main_header.push_back(s);
         }},
        {"COC before COD in one header",
         [](Codestream& cs) {
             std::vector<test::Segment>& h = cs.tile_parts[0].header;
             // The header starts as COD, QCD, COC, QCC, COC, QCC. Rotating by two puts the
             // component segments in front.
             std::rotate(h.begin(), h.begin() + 2, h.end());  // COC, QCC, ..., COD, QCD
         }},
        {"Psot 0 in the last tile-part", [](Codestream& cs) { cs.tile_parts[0].psot_zero = true; }},
        {"skipped TLM, PLM, CRG, COM and PLT",
         [](Codestream& cs) {
             cs.main_header.push_back(MakeSegment(MARKER_TLM, {0, 0}));
             cs.main_header.push_back(MakeSegment(MARKER_PLM, {0}));
             cs.main_header.push_back(MakeSegment(MARKER_CRG, {0, 0, 0, 0}));
             cs.main_header.push_back(MakeSegment(MARKER_COM, {0, 1, 'x'}));
             cs.tile_parts[0].header.push_back(MakeSegment(MARKER_PLT, {0, 5}));
             cs.tile_parts[0].header.push_back(MakeSegment(MARKER_COM, {0, 1}));
         }},
        {"an unknown segment is skipped by its length",
         [](Codestream& cs) { cs.main_header.push_back(MakeSegment(0xFF50, {0x12, 0x34})); }},
        {"a POC spanning everything only sets the order",
         [](Codestream& cs) {
             // LRCP and RLCP give the same packet sequence with one layer.
             cs.main_header.push_back(MakeSegment(MARKER_POC, {0, 0, 0, 1, 33, 3, 1}));
         }},
        {"two tile-parts of one tile",
         [](Codestream& cs) {
             test::TilePart second;
             second.tile = 0;
             second.part = 1;
             second.parts = 2;
             std::vector<uint8_t>& data = cs.tile_parts[0].data;
             size_t half = data.size() / 2;
             // The second half must be copied before the resize below discards it. The cut goes by
             // byte count and not by packet, so the reader has to treat the data of both parts as
             // one run.
             second.data.assign(data.begin() + static_cast<long>(half), data.end());
             data.resize(half);
             cs.tile_parts[0].parts = 2;
             // Comes last because growing tile_parts may move its elements, which would leave the
             // data reference dangling.
             cs.tile_parts.push_back(second);
         }},
    };
    for (const Edit& edit : edits) {
        Codestream cs = SplitCodestream(reference.bytes);
        edit.apply(cs);
        std::vector<uint8_t> bytes = JoinCodestream(cs);
        Decoded decoded = Decode(codestream, bytes);
        EXPECT_EQ(decoded.result, static_cast<int32_t>(bytes.size())) << edit.what;
        ASSERT_TRUE(decoded.image) << edit.what;
        EXPECT_TRUE(SamePlanes(*decoded.image, *reference.image)) << edit.what;
        ReleaseCodingState(codestream, decoded.image, decoded.params);
    }
}

// The cases are a start without SOC, a second SOC, a broken SIZ marker, a missing EOC, a cut half
// way, and SOP in a tile-part header, where it does not belong because it goes with the packets.
TEST(CodestreamReader, MarkersOutOfPlaceEndTheDecode)
{
    CodestreamContext codestream;
    Encoded reference = Encode(16, 16, 1, 8, 4000);
    const std::vector<uint8_t>& good = reference.bytes;
    std::vector<std::vector<uint8_t>> cases;
    cases.push_back({0xFF, 0x51});  // no SOC
    std::vector<uint8_t> second_soc = good;
    second_soc.insert(second_soc.begin() + 2, {0xFF, 0x4F});
    cases.push_back(second_soc);
    std::vector<uint8_t> not_a_marker = good;
    not_a_marker[2] = 0x12;
    cases.push_back(not_a_marker);
    std::vector<uint8_t> no_eoc(good.begin(), good.end() - 2);
    cases.push_back(no_eoc);
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    cases.push_back(cut);
    Codestream cs = SplitCodestream(good);
    cs.tile_parts[0].header.push_back(MakeSegment(MARKER_SOP, {0, 0}));
    cases.push_back(JoinCodestream(cs));
    for (size_t i = 0; i < cases.size(); ++i) {
        Decoded decoded = Decode(codestream, cases[i]);
        EXPECT_EQ(decoded.result, 0) << "case " << i;
        ReleaseCodingState(codestream, decoded.image, decoded.params);
    }
}

TEST(CodestreamReader, SegmentLengthsBelowTheirFieldsAreRefused)
{
    CodestreamContext codestream;
    // A length below 2 would move the cursor backwards; one that runs past
    // the data ends the decode too.
    for (uint8_t length : {0, 1, 0xFF}) {
        Codestream cs = SmallCodestream();
        cs.main_header.insert(cs.main_header.begin() + 1, MakeSegment(MARKER_COM, {0, 0}));
        // JoinCodestream writes correct lengths, so the wrong one has to be patched into the
        // joined bytes.
        std::vector<uint8_t> bytes = JoinCodestream(cs);
        size_t com_length = 2 + 49 + 2;  // after SOC, SIZ of three components, the COM code
        // For 0xFF the field becomes 0x7FFF, or 32767, beyond the end of a codestream whose budget
        // was 9216 bytes. The other two give lengths 0 and 1.
        bytes[com_length] = length == 0xFF ? 0x7F : 0;
        bytes[com_length + 1] = length;
        Decoded decoded = Decode(codestream, bytes);
        EXPECT_EQ(decoded.result, 0) << int(length);
        ReleaseCodingState(codestream, decoded.image, decoded.params);
    }
}

TEST(CodestreamReader, ComponentSegmentsWinOverTheDefaultWhateverTheirOrder)
{
    CodestreamContext codestream;
    Codestream cs = SmallCodestream();
    std::vector<test::Segment>& header = cs.tile_parts[0].header;
    // Component 1's COC becomes one with 32 x 16 code-blocks and 3 levels,
    // placed before the COD.
    std::erase_if(header, [](const test::Segment& s) { return s.code == MARKER_COC && s.body[0] == 1; });
    // The body is component 1, no precincts, 3 levels, stored exponents 3 and 2 (5 and 4, so 32 x
    // 16), style 0 and the 5/3 wavelet. Three levels make the 4 resolutions expected below.
    header.insert(header.begin(), MakeSegment(MARKER_COC, {1, 0, 3, 3, 2, 0, 1}));
    Decoded decoded = Decode(codestream, JoinCodestream(cs));
    // The packets were coded for the old levels and code-block size, so the test looks at the
    // parameters and makes no claim about the result or the image.
    ASSERT_TRUE(decoded.params);
    const std::vector<TileComponentParameters>& components = decoded.params->tile_parameters[0].components;
    EXPECT_EQ(components[1].cblk_width_exp, 5);
    EXPECT_EQ(components[1].cblk_height_exp, 4);
    EXPECT_EQ(components[1].num_resolutions, 4);
    // Component 0 has no COC and keeps the COD's 64-wide blocks and 5 levels.
    EXPECT_EQ(components[0].cblk_width_exp, 6);
    EXPECT_EQ(components[0].num_resolutions, 6);
    ReleaseCodingState(codestream, decoded.image, decoded.params);
}

TEST(CodestreamReader, ScalarDerivedStepsFollowTheLowBandStep)
{
    CodestreamContext codestream;
    // One step in QCD with style 1: the reader derives every band's
    // exponent (one less per resolution above the first), so the tree's
    // step sizes are those of the standard, not leftovers.
    Encoded reference = Encode(32, 32, 1, 8, 8000);
    Codestream cs = SplitCodestream(reference.bytes);
    cs.tile_parts[0].header.clear();
    std::vector<uint8_t>& cod = Body(cs, MARKER_COD);
    cod[9] = 0;  // irreversible 9/7
    std::vector<uint8_t>& qcd = Body(cs, MARKER_QCD);
    qcd = {0x41};  // style 1, 2 guard bits
    // A step has its exponent in the top five of 16 bits and its mantissa in the lower eleven:
    // exponent 10 and mantissa 0x100 give 0x5100.
    PutBytes(qcd, (10u << 11) | 0x100, 2);
    Decoded decoded = Decode(codestream, JoinCodestream(cs));
    ASSERT_TRUE(decoded.params);
    const TileComponentParameters& component = decoded.params->tile_parameters[0].components[0];
    EXPECT_EQ(component.quant_style, 1);
    for (int32_t b = 1; b < 16; ++b) {
        // Three bands per resolution after LL: bands 1 to 3 are resolution 1 with exponent 10,
        // bands 4 to 6 resolution 2 with 9, and bands 13 to 15 resolution 5 with 6.
        int32_t r = (b - 1) / 3 + 1;
        EXPECT_EQ(component.step_sizes[b].exponent, 10 - (r - 1)) << b;
        EXPECT_EQ(component.step_sizes[b].mantissa, 0x100) << b;
    }
    ReleaseCodingState(codestream, decoded.image, decoded.params);
}

TEST(CodestreamReader, NothingCarriesOverFromTheLastDecode)
{
    CodestreamContext codestream;
    // A codestream with COD only in the main header is followed by one with
    // no COD at all: the second must not inherit the first's.
    Encoded reference = Encode(16, 16, 1, 8, 4000);
    Codestream cs = SplitCodestream(reference.bytes);
    cs.tile_parts[0].header.clear();
    Decoded first = Decode(codestream, JoinCodestream(cs));
    // The first decode must succeed, or the context would hold no COD that the second could
    // wrongly inherit.
    EXPECT_NE(first.result, 0);
    ReleaseCodingState(codestream, first.image, first.params);
    cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_COD));
    Decoded second = Decode(codestream, JoinCodestream(cs));
    EXPECT_EQ(second.result, 0);
    ReleaseCodingState(codestream, second.image, second.params);
}

}  // namespace
}  // namespace korvax
