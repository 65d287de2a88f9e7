// JP2 boxes: what the wrapper writes reads back the same; files written
// byte by byte with palettes, channel definitions in any order, UUID, IPR
// and UUID-info boxes and unknown boxes are read, and their pictures made;
// box structures cut or broken anywhere are described, never overrun; ICC
// profiles qualify as restricted ones only when matrix-based.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api/container.h"
#include "korvax/decode.h"
#include "korvax/describe.h"
#include "korvax/jp2_boxes.h"
#include "korvax/jp2_picture.h"
#include "own_encode.h"

namespace korvax {
namespace {

// Appends the low n bytes of value, high byte first, as JP2 boxes and ICC profiles store numbers;
// higher bytes are dropped without notice. n may be at most 8, or the shift would exceed the
// 64-bit value.
void Put(std::vector<uint8_t>& out, uint64_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The length field counts its own 8 header bytes, so an empty body gives length 8. The type must
// have four characters, hence the trailing space in names such as "res ". A superbox is made by
// passing finished boxes as the body, joined by Cat when there are several.
std::vector<uint8_t> Box(const char* type, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out;
    out.reserve(body.size() + 8);
    Put(out, body.size() + 8, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
    for (uint8_t b : body) out.push_back(b);
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The signature box must open the file; its length 12 is the 8-byte header and 4 bytes of content.
const std::vector<uint8_t> SIGNATURE = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const std::vector<uint8_t> FILE_TYPE = Box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});

// A matrix-based RGB display profile of the tags a restricted profile needs
// (the tag data is not a real profile's: only the structure is read).
std::vector<uint8_t> MatrixProfile(const char* space = "RGB ", const char* profile_class = "mntr",
                                   std::vector<std::string> tags = {"rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"})
{
    // The ICC header is 128 bytes, zero but for the fields set here: the class at 12, the colour
    // space at 16 and the connection space at 20. Its length must stay 128 until the tag count is
    // appended.
    std::vector<uint8_t> p(128, 0);
    std::copy(profile_class, profile_class + 4, p.begin() + 12);
    std::copy(space, space + 4, p.begin() + 16);
    std::copy("XYZ ", "XYZ " + 4, p.begin() + 20);
    Put(p, tags.size(), 4);
    // Tag data starts behind the header, the 4-byte count and 12 bytes per tag. Six tags give 128
    // + 4 + 72 = 204, so their offsets are 204, 224 and so on, and the profile ends at 324 bytes.
    const size_t data = 128 + 4 + 12 * tags.size();
    for (size_t i = 0; i < tags.size(); ++i) {
        p.insert(p.end(), tags[i].begin(), tags[i].end());
        Put(p, data + 20 * i, 4);
        Put(p, 20, 4);
    }
    p.resize(data + 20 * tags.size(), 0x11);
    // The total size belongs in the first four bytes and is written last, once the vector has its
    // final length.
    for (int i = 0; i < 4; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(p.size() >> (8 * (3 - i)));
    return p;
}

// A 24 x 16 picture in a single tile. The result holds both the codestream and the image it was
// made from, which WrapJp2 needs together.
test::OwnEncoded Small(int32_t components)
{
    test::OwnEncode settings;
    settings.width = 24;
    settings.height = 16;
    settings.tile_width = 24;
    settings.tile_height = 16;
    settings.components = components;
    return test::EncodeOwn(settings);
}

TEST(Jp2Boxes, WhatTheWrapperWritesReadsBack)
{
    const test::OwnEncoded encoded = Small(4);
    ASSERT_FALSE(encoded.bytes.empty());
    Jp2Extras extras;
    extras.icc = MatrixProfile();
    extras.alpha = true;
    extras.capture.present = true;
    extras.capture.vertical_numerator = 11811;
    extras.capture.vertical_denominator = 1;
    extras.capture.horizontal_numerator = 3937;
    extras.capture.horizontal_denominator = 1;
    // The resolution is numerator / denominator * 10^exponent, so 3937 with exponent 1 must read
    // back as 39370, while the vertical value keeps its exponent unset.
    extras.capture.horizontal_exponent = 1;
    extras.xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    extras.xml = {"<note>a</note>"};
    const std::vector<uint8_t> file = WrapJp2(encoded.bytes, *encoded.image, extras);
    // The predicted size has to match to the byte what the wrapper adds around the codestream.
    EXPECT_EQ(static_cast<int64_t>(file.size() - encoded.bytes.size()), Jp2WrapperBytes(*encoded.image, extras));
    Jp2Metadata m;
    ReadJp2Boxes(file, m);
    ASSERT_TRUE(m.present);
    EXPECT_TRUE(m.damage.empty()) << m.damage;
    EXPECT_TRUE(m.has_header);
    EXPECT_EQ(m.width, 24u);
    EXPECT_EQ(m.height, 16u);
    EXPECT_EQ(m.components, 4);
    ASSERT_EQ(m.colours.size(), 1u);
    // Method 2 is a restricted ICC profile. It describes the three colours; the fourth component
    // is the opacity.
    EXPECT_EQ(m.colours[0].method, 2);
    EXPECT_EQ(m.colours[0].icc, extras.icc);
    ASSERT_EQ(m.channels.size(), 4u);
    EXPECT_EQ(m.channels[3].type, JP2_CHANNEL_OPACITY);
    EXPECT_EQ(m.channels[3].association, JP2_ASSOCIATION_WHOLE_IMAGE);
    // Associations count colours from 1, as 0 stands for the whole image, so channel 1 belongs to
    // colour 2.
    EXPECT_EQ(m.channels[1].association, 2);
    ASSERT_TRUE(m.capture.present);
    EXPECT_DOUBLE_EQ(m.capture.Vertical(), 11811.0);
    EXPECT_DOUBLE_EQ(m.capture.Horizontal(), 39370.0);
    EXPECT_EQ(XmpOf(m), extras.xmp);
    // The XMP packet is found through XmpOf and must not appear in this list, which holds the
    // plain XML boxes.
    EXPECT_EQ(m.xml, extras.xml);
    EXPECT_EQ(m.codestream_length, static_cast<int64_t>(encoded.bytes.size()));
    // And the description names them.
    CodestreamDescription d;
    EXPECT_TRUE(Describe(file, d).Ok());
    const std::string json = DescribeJson(d);
    for (const char* part : {"\"jp2\"", "\"method\": 2", "\"type\": \"opacity\"", "\"xmp\": true", "\"capture_resolution\""})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

// A palette file (one index component through three columns of 8, 12 and
// 5 bits) with channel definitions in reverse order, premultiplied
// opacity, and boxes of every other kind, one unknown.
TEST(Jp2Boxes, BoxesWrittenByteByByteAndTheirPicture)
{
    const test::OwnEncoded encoded = Small(2);  // an index plane and an opacity plane
    ASSERT_FALSE(encoded.bytes.empty());
    std::vector<uint8_t> palette;
    Put(palette, 4, 2);  // entries
    palette.push_back(3);
    // Depths are stored minus one, so 7, 11, 4 are 8, 12 and 5 bits.
    palette.insert(palette.end(), {7, 11, 4});  // 8, 12 and 5 bits
    // Entries are stored row by row, each column in as many whole bytes as its depth needs: one,
    // two and one. Entry 1 is 10, 1001, 30.
    for (int e = 0; e < 4; ++e) {
        Put(palette, 10 * e, 1);
        Put(palette, 1000 + e, 2);
        Put(palette, 31 - e, 1);
    }
    std::vector<uint8_t> mapping;
    // Each channel takes a component number, a mapping type (1 goes through the palette) and a
    // column. The columns run downwards, so channel 0 is column 2, the 5-bit one; an identity
    // mapping would hide a reader that ignores this box.
    for (int column = 2; column >= 0; --column) {
        Put(mapping, 0, 2);
        mapping.push_back(1);
        mapping.push_back(static_cast<uint8_t>(column));
    }
    Put(mapping, 1, 2);  // the opacity, direct
    mapping.insert(mapping.end(), {0, 0});
    std::vector<uint8_t> channels;
    Put(channels, 4, 2);
    // Type 0 is a colour and type 2 premultiplied opacity. Channel 3 covers the whole image, and
    // channels 2, 1 and 0 are colours 1, 2 and 3, which undoes the reversed columns: colour 1 ends
    // up on column 0.
    for (auto [channel, type, association] : {std::tuple{3, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 0, 3}}) {
        Put(channels, channel, 2);
        Put(channels, type, 2);
        Put(channels, association, 2);
    }
    std::vector<uint8_t> header;
    // The image header stores the height before the width. The count 2 is that of the coded
    // components, not of the four channels the palette makes of them. The last byte, 1, announces
    // the jp2i box below.
    Put(header, 16, 4);
    Put(header, 24, 4);
    Put(header, 2, 2);
    header.insert(header.end(), {7, 7, 0, 1});
    // Method 1 names the colour space by a number, which follows the precedence and approximation
    // bytes.
    std::vector<uint8_t> colour = {1, 0, 0};
    Put(colour, JP2_COLOUR_SRGB, 4);
    // A UUID box is a 16-byte identifier followed by its data, here three bytes.
    std::vector<uint8_t> uuid(16, 0xAB);
    uuid.insert(uuid.end(), {1, 2, 3});
    std::vector<uint8_t> list;
    Put(list, 1, 2);
    list.insert(list.end(), 16, 0xAB);
    // Four bytes of version and flags come before the address, and a zero byte ends it; neither is
    // part of the string read back.
    std::vector<uint8_t> url = {0, 0, 0, 0, 'h', 't', 't', 'p', ':', '/', '/', 'x', 0};
    const std::vector<uint8_t> file = Cat({SIGNATURE, FILE_TYPE,
                                           Box("jp2h", Cat({Box("ihdr", header), Box("colr", colour), Box("pclr", palette),
                                                            Box("cmap", mapping), Box("cdef", channels)})),
                                           Box("jp2i", {9, 9}), Box("uuid", uuid),
                                           Box("uinf", Cat({Box("ulst", list), Box("url ", url)})),
                                           Box("zzzz", {1, 2, 3}), Box("jp2c", encoded.bytes)});
    Jp2Metadata m;
    ReadJp2Boxes(file, m);
    EXPECT_TRUE(m.damage.empty()) << m.damage;
    EXPECT_TRUE(m.has_palette);
    EXPECT_EQ(m.palette.entries, 4);
    // Palette values lie entry by entry, at entry * columns + column.
    EXPECT_EQ(m.palette.values[1 * 3 + 1], 1001);
    EXPECT_EQ(m.mappings.size(), 4u);
    EXPECT_EQ(m.ipr, (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(m.uuids.size(), 1u);
    EXPECT_EQ(m.uuid_list.size(), 1u);
    EXPECT_EQ(m.url, "http://x");
    // An unknown box is passed over and noted by its type; it does not count as damage, as the
    // empty damage text above shows.
    ASSERT_EQ(m.skipped.size(), 1u);
    EXPECT_NE(m.skipped[0].find("'zzzz'"), std::string::npos);

    DecodedImage image;
    CodecHandle codec = CreateCodec();
    ASSERT_TRUE(Decode(*codec, file, {}, image).Ok());
    // MakePicture changes the image in place, from two coded planes to four channels, so the
    // planes are copied first to compute the expected values from.
    const std::vector<DecodedComponent> coded = image.components;
    PictureChannels picture;
    ASSERT_TRUE(MakePicture(m, image, picture).Ok());
    EXPECT_EQ(picture.colour, 3);
    EXPECT_TRUE(picture.alpha);
    EXPECT_TRUE(picture.premultiplied);
    ASSERT_EQ(image.components.size(), 4u);
    // Colour 1 is channel 2 (column 0, 8 bits), colour 2 channel 1 (column
    // 1, 12 bits), colour 3 channel 0 (column 2, 5 bits); opacity channel 3.
    EXPECT_EQ(image.components[0].precision, 8);
    EXPECT_EQ(image.components[1].precision, 12);
    EXPECT_EQ(image.components[2].precision, 5);
    // The premultiplied colours made straight: c * 255 / alpha (8-bit alpha).
    const auto straight = [](int64_t c, int64_t alpha, int64_t top) {
        // Adding alpha / 2 rounds to the nearest, and the result is capped at the column's largest
        // value. For c = 10 and alpha = 100 this is 2600 / 100 = 26. Alpha 0 has no quotient and
        // gives 0.
        return alpha == 0 ? 0 : std::min(top, (c * 255 + alpha / 2) / alpha);
    };
    for (size_t i = 0; i < coded[0].samples.size(); ++i) {
        // A coded sample may lie beyond the four entries; it then takes the last one.
        const int32_t index = std::clamp(coded[0].samples[i], 0, 3);
        const int64_t alpha = coded[1].samples[i];
        ASSERT_EQ(image.components[0].samples[i], straight(10 * index, alpha, 255));
        ASSERT_EQ(image.components[1].samples[i], straight(1000 + index, alpha, 4095));
        ASSERT_EQ(image.components[2].samples[i], straight(31 - index, alpha, 31));
    }
    EXPECT_EQ(image.components[3].samples, coded[1].samples);

    // Definitions naming channels the image lacks are damage, not a crash.
    Jp2Metadata broken = m;
    broken.channels[0].channel = 9;
    DecodedImage again;
    // Starts again from the coded planes, as the first image has been turned into the finished
    // picture already.
    again.components = coded;
    EXPECT_EQ(MakePicture(broken, again, picture).reason, Reason::DAMAGED);
}

// 4:2:0 sYCC: the chroma planes brought to the picture's size (each sample
// over its 2 x 2 pixels) and the colours turned into RGB by the sYCC
// equations; without full size the planes stay as coded.
TEST(Jp2Boxes, SubsampledSyccBecomesFullSizeRgb)
{
    test::OwnEncode settings;
    settings.width = 24;
    settings.height = 16;
    settings.tile_width = 24;
    settings.tile_height = 16;
    settings.dx = 2;
    settings.dy = 2;
    const test::OwnEncoded encoded = test::EncodeOwn(settings);
    ASSERT_FALSE(encoded.bytes.empty());
    std::vector<uint8_t> file = WrapJp2(encoded.bytes, *encoded.image);
    // The content of the colour box as the wrapper writes it: type, method, precedence,
    // approximation and a four-byte number whose low byte is at index 10. Changing that one byte
    // turns the file into sYCC and leaves all box lengths valid.
    const std::vector<uint8_t> colr = {'c', 'o', 'l', 'r', 1, 0, 0, 0, 0, 0, JP2_COLOUR_SRGB};
    auto at = std::search(file.begin(), file.end(), colr.begin(), colr.end());
    ASSERT_NE(at, file.end());
    at[10] = JP2_COLOUR_SYCC;
    Jp2Metadata boxes;
    ReadJp2Boxes(file, boxes);
    DecodedImage image;
    CodecHandle codec = CreateCodec();
    ASSERT_TRUE(Decode(*codec, file, {}, image).Ok());
    // Kept as decoded, since both the second MakePicture call and the expected values below depend
    // on the untouched planes.
    const DecodedImage coded = image;
    ASSERT_EQ(coded.components[1].width, 12);
    PictureChannels channels;
    DecodedImage kept = coded;
    ASSERT_TRUE(MakePicture(boxes, kept, channels, false).Ok());
    EXPECT_EQ(kept.components[1].width, 12);  // not full size: as coded, no conversion
    EXPECT_FALSE(channels.from_sycc);
    ASSERT_TRUE(MakePicture(boxes, image, channels).Ok());
    EXPECT_TRUE(channels.resampled);
    EXPECT_TRUE(channels.from_sycc);
    for (const DecodedComponent& c : image.components) {
        ASSERT_EQ(c.width, 24);
        ASSERT_EQ(c.height, 16);
    }
    for (int32_t y = 0; y < 16; ++y) {
        for (int32_t x = 0; x < 24; ++x) {
            const double l = coded.components[0].samples[static_cast<size_t>(y * 24 + x)];
            // One chroma sample serves a 2 x 2 block: pixel x = 5, y = 3 reads index 1 * 12 + 2 =
            // 14. Subtracting 128 centres the 8-bit chroma on zero, so neutral chroma leaves the
            // three colours equal to the luma.
            const double cb = coded.components[1].samples[static_cast<size_t>((y / 2) * 12 + x / 2)] - 128.0;
            const double cr = coded.components[2].samples[static_cast<size_t>((y / 2) * 12 + x / 2)] - 128.0;
            // Rounds first and limits afterwards: a luma of 200 with cr = 60 gives 284.12 for red,
            // then 284, then 255.
            const auto expect = [](double v) { return std::clamp(static_cast<int32_t>(std::lround(v)), 0, 255); };
            const size_t i = static_cast<size_t>(y * 24 + x);
            ASSERT_EQ(image.components[0].samples[i], expect(l + 1.402 * cr));
            ASSERT_EQ(image.components[1].samples[i], expect(l - 0.344136 * cb - 0.714136 * cr));
            ASSERT_EQ(image.components[2].samples[i], expect(l + 1.772 * cb));
        }
    }
}

TEST(Jp2Boxes, EveryCutAndBrokenLengthIsDescribed)
{
    const test::OwnEncoded encoded = Small(3);
    ASSERT_FALSE(encoded.bytes.empty());
    Jp2Extras extras;
    extras.alpha = false;
    extras.xmp = "packet";
    const std::vector<uint8_t> file = WrapJp2(encoded.bytes, *encoded.image, extras);
    // The codestream ends the file, so this is the offset of its first byte, directly behind the
    // header of its box.
    const size_t codestream_at = file.size() - encoded.bytes.size();
    // The loop runs on 8 bytes into the codestream. From codestream_at onwards the boxes are
    // complete, and only the recognition as JP2 is checked.
    for (size_t cut = 0; cut <= codestream_at + 8; ++cut) {
        const std::vector<uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        Jp2Metadata m;
        ReadJp2Boxes(part, m);
        CodestreamDescription d;
        const Outcome described = Describe(part, d);
        // Below 12 bytes the signature box is incomplete, so the data is not taken for JP2 at all,
        // rather than for a damaged one.
        if (cut < 12) {
            EXPECT_FALSE(m.present);
            continue;
        }
        EXPECT_TRUE(m.present);
        // This includes cuts that fall exactly between two boxes, such as 12: what is there is
        // whole, but without a codestream the file is still damaged. The box reader, Describe and
        // Decode must agree on it.
        if (cut < codestream_at) {
            EXPECT_FALSE(m.damage.empty()) << cut;
            EXPECT_EQ(described.reason, Reason::DAMAGED) << cut;
            DecodedImage image;
            CodecHandle codec = CreateCodec();
            EXPECT_EQ(Decode(*codec, part, {}, image).reason, Reason::DAMAGED) << cut;
        }
    }
    // Lengths below the header, past the parent, and superboxes nested deep.
    std::vector<uint8_t> shrunk = file;
    // The signature takes 12 bytes and the file type box 20, so this is the low byte of the next
    // box's length. The value 4 is used because 0 and 1 have meanings of their own in that field:
    // up to the end of the file, and an extended length.
    shrunk[12 + 20 + 3] = 4;  // jp2h's length below its header
    Jp2Metadata m;
    ReadJp2Boxes(shrunk, m);
    EXPECT_NE(m.damage.find("has length 4"), std::string::npos) << m.damage;
    // Four resolution boxes inside one another under the header; the reader must stop at a depth
    // limit and say so.
    std::vector<uint8_t> nested = Box("jp2h", Box("res ", Box("res ", Box("res ", Box("res ", {})))));
    ReadJp2Boxes(Cat({SIGNATURE, nested}), m);
    EXPECT_NE(m.damage.find("nested"), std::string::npos) << m.damage;
    ReadJp2Boxes(Cat({SIGNATURE, Box("jp2h", Box("pclr", {0, 0, 1, 7}))}), m);
    EXPECT_NE(m.damage.find("palette box of 0 entries"), std::string::npos) << m.damage;
    // The box announces two channels, 12 bytes of definitions, but holds only 4 after the count.
    ReadJp2Boxes(Cat({SIGNATURE, Box("jp2h", Box("cdef", {0, 2, 0, 0, 0, 0}))}), m);
    EXPECT_NE(m.damage.find("channel definition box of 2 channels"), std::string::npos) << m.damage;
}

TEST(Jp2Boxes, RestrictedIccProfiles)
{
    std::string why;
    EXPECT_TRUE(IsRestrictedIcc(MatrixProfile(), 3, why)) << why;
    // A grey profile needs only its tone curve, and the input class is as good as the display
    // class.
    EXPECT_TRUE(IsRestrictedIcc(MatrixProfile("GRAY", "scnr", {"kTRC"}), 1, why)) << why;
    // The number passed is that of the colours, so an RGB profile is refused for a one-colour
    // picture.
    EXPECT_FALSE(IsRestrictedIcc(MatrixProfile(), 1, why));
    EXPECT_NE(why.find("colour space"), std::string::npos) << why;
    EXPECT_FALSE(IsRestrictedIcc(MatrixProfile("RGB ", "prtr"), 3, why));
    EXPECT_NE(why.find("neither an input nor a display"), std::string::npos) << why;
    // A lookup table (A2B0) without matrix and curve tags makes the profile too complex for the
    // restricted kind.
    EXPECT_FALSE(IsRestrictedIcc(MatrixProfile("RGB ", "mntr", {"A2B0"}), 3, why));
    EXPECT_NE(why.find("not matrix-based"), std::string::npos) << why;
    std::vector<uint8_t> cut = MatrixProfile();
    // The tag table spans bytes 132 to 203, so the cut falls inside its first entry, while the
    // size field still says 324.
    cut.resize(140);
    EXPECT_FALSE(IsRestrictedIcc(cut, 3, why));
    EXPECT_FALSE(IsRestrictedIcc({}, 3, why));
}

}  // namespace
}  // namespace korvax
