/*
 * Recognises a codestream in a file's bytes and builds JP2 files around codestreams. Reading
 * starts in FindCodestream, which tests for a codestream start under an XOR key and then for a JP2
 * signature whose boxes lead to a jp2c box; UnwrapCodestream adds the descrambling on a writable
 * copy. Writing goes through WrapJp2, which appends nested boxes to one vector and fills in each
 * length once the content is there. WrapCodestreamInJp2 joins the two sides: it reads size and
 * components from a plain codestream and hands them to WrapJp2. No state is kept between calls.
 */
#include "api/container.h"

#include <cstring>
#include <span>
#include <utility>

#include "korvax/describe.h"

namespace korvax {
namespace {

constexpr uint8_t CODESTREAM_START[4] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr uint8_t JP2_SIGNATURE[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint32_t BOX_JP2C = 0x6A703263;  // 'jp2c'

uint64_t ReadBig(const uint8_t* bytes, int n)
{
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) value = (value << 8) | bytes[i];
    return value;
}

bool StartsCodestream(std::span<const uint8_t> contents, size_t offset, uint8_t key)
{
    if (contents.size() < offset + 4) return false;
    for (int i = 0; i < 4; ++i) {
        if ((contents[offset + i] ^ key) != CODESTREAM_START[i]) return false;
    }
    return true;
}

// The boxes of a JP2 file from the signature box on; the first jp2c box's
// contents.
bool FindJp2Codestream(std::span<const uint8_t> contents, int32_t& offset, int32_t& length)
{
    uint64_t size = contents.size();
    uint64_t position = sizeof JP2_SIGNATURE;
    while (position + 8 <= size) {
        uint64_t box_length = ReadBig(&contents[position], 4);
        uint32_t box_type = static_cast<uint32_t>(ReadBig(&contents[position + 4], 4));
        uint64_t header = 8;
        // Length 1 means that the real length follows the type in 8 more bytes, which makes the
        // header 16 bytes long. Those bytes have to be present before they are read.
        if (box_length == 1) {
            if (position + 16 > size) return false;
            box_length = ReadBig(&contents[position + 8], 8);
            header = 16;
        } else if (box_length == 0) {
            box_length = size - position;  // the last box runs to the end of the file
        }
        // The length counts the header too, so a smaller one is malformed. Past this check it is
        // at least 8, so position advances in each round and the walk ends.
        if (box_length < header) return false;
        if (box_type == BOX_JP2C) {
            // A file cut short inside its codestream box holds the start of
            // the codestream: read as a cut codestream is.
            if (box_length > size - position) box_length = size - position;
            // For a box at byte 77 with an 8-byte header and box_length 1008, offset is 85 and
            // length 1000. FindCodestream has limited the file to INT32_MAX bytes, so both casts
            // fit.
            offset = static_cast<int32_t>(position + header);
            length = static_cast<int32_t>(box_length - header);
            return true;
        }
        // Boxes before the codestream must be complete. The test subtracts because position +
        // box_length could overflow with a 64-bit length.
        if (box_length > size - position) return false;
        position += box_length;
    }
    return false;
}

void PutBig(std::vector<uint8_t>& out, uint64_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutType(std::vector<uint8_t>& out, const char* type)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
}

// Appends a box: length, type, then what body() appends.
template <typename Body>
void PutBox(std::vector<uint8_t>& out, const char* type, Body&& body)
{
    // Kept as an index, since body() can make the vector reallocate. The length goes in as 0 and
    // is patched afterwards, counting the 8 header bytes: ftyp's 12 bytes of content give 20.
    // Nested boxes work because an inner box is finished before the outer length is taken.
    const size_t start = out.size();
    PutBig(out, 0, 4);
    PutType(out, type);
    body();
    const uint64_t length = out.size() - start;
    for (int i = 0; i < 4; ++i) out[start + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
}

bool ComponentsDiffer(const Image& image)
{
    for (const ImageComponent& c : image.components) {
        if (c.precision != image.components[0].precision || c.is_signed != image.components[0].is_signed)
            return true;
    }
    return false;
}

// Bits minus one, with the top bit for signed samples: 8 unsigned bits give 7, 12 signed bits give
// 11 + 128 = 139.
uint8_t DepthByte(const ImageComponent& c) { return static_cast<uint8_t>(c.precision - 1 + (c.is_signed ? 128 : 0)); }

constexpr uint8_t DEPTHS_DIFFER = 255;
constexpr uint8_t COMPRESSION_JPEG2000 = 7;

void PutResolution(std::vector<uint8_t>& out, const Jp2Resolution& r)
{
    PutBig(out, r.vertical_numerator, 2);
    PutBig(out, r.vertical_denominator, 2);
    PutBig(out, r.horizontal_numerator, 2);
    PutBig(out, r.horizontal_denominator, 2);
    out.push_back(static_cast<uint8_t>(r.vertical_exponent));
    out.push_back(static_cast<uint8_t>(r.horizontal_exponent));
}

}  // namespace

// The order of the boxes is part of the format: signature and file type first, and jp2h before
// jp2c. image supplies header facts only and its planes are not read, but it needs at least one
// component, as ihdr reads components[0] when the depths agree.
std::vector<uint8_t> WrapJp2(const std::vector<uint8_t>& codestream, const Image& image, const Jp2Extras& extras)
{
    std::vector<uint8_t> out(JP2_SIGNATURE, JP2_SIGNATURE + sizeof JP2_SIGNATURE);
    out.reserve(out.size() + 256 + extras.icc.size() + extras.xmp.size() + codestream.size());
    PutBox(out, "ftyp", [&] {
        PutType(out, "jp2 ");  // brand
        PutBig(out, 0, 4);  // minor version
        PutType(out, "jp2 ");  // compatibility list
    });
    const bool differ = ComponentsDiffer(image);
    // Alpha is not a colour: four components with alpha count as 3 and give sRGB, two with alpha
    // count as 1 and give greyscale.
    const int32_t colour_channels = image.num_components - (extras.alpha ? 1 : 0);
    PutBox(out, "jp2h", [&] {
        PutBox(out, "ihdr", [&] {
            PutBig(out, static_cast<uint32_t>(image.y1 - image.y0), 4);
            PutBig(out, static_cast<uint32_t>(image.x1 - image.x0), 4);
            PutBig(out, static_cast<uint32_t>(image.num_components), 2);
            out.push_back(differ ? DEPTHS_DIFFER : DepthByte(image.components[0]));
            out.push_back(COMPRESSION_JPEG2000);
            out.push_back(0);  // colour space known
            out.push_back(0);  // no intellectual property box
        });
        if (differ) {
            PutBox(out, "bpcc", [&] {
                for (const ImageComponent& c : image.components) out.push_back(DepthByte(c));
            });
        }
        PutBox(out, "colr", [&] {
            if (!extras.icc.empty()) {
                out.push_back(2);  // restricted ICC profile
                out.push_back(0);  // precedence
                out.push_back(0);  // approximation
                out.insert(out.end(), extras.icc.begin(), extras.icc.end());
                return;
            }
            out.push_back(1);  // enumerated colour space
            out.push_back(0);  // precedence
            out.push_back(0);  // approximation
            PutBig(out, colour_channels >= 3 ? JP2_COLOUR_SRGB : JP2_COLOUR_GREYSCALE, 4);
        });
        if (extras.alpha) {
            // The colour channels in order, then opacity of the whole image.
            PutBox(out, "cdef", [&] {
                PutBig(out, static_cast<uint32_t>(image.num_components), 2);
                // Channels count from 0 but colour associations from 1, so channel 0 is tied to
                // colour 1. Alpha has to be the last component.
                for (int32_t c = 0; c < image.num_components; ++c) {
                    const bool opacity = c == image.num_components - 1;
                    PutBig(out, static_cast<uint32_t>(c), 2);
                    PutBig(out, opacity ? (extras.premultiplied ? JP2_CHANNEL_PREMULTIPLIED_OPACITY : JP2_CHANNEL_OPACITY)
                                        : JP2_CHANNEL_COLOUR, 2);
                    PutBig(out, opacity ? JP2_ASSOCIATION_WHOLE_IMAGE : static_cast<uint32_t>(c + 1), 2);
                }
            });
        }
        if (extras.capture.present || extras.display.present) {
            PutBox(out, "res ", [&] {
                if (extras.capture.present) PutBox(out, "resc", [&] { PutResolution(out, extras.capture); });
                if (extras.display.present) PutBox(out, "resd", [&] { PutResolution(out, extras.display); });
            });
        }
    });
    if (!extras.xmp.empty()) {
        PutBox(out, "uuid", [&] {
            out.insert(out.end(), XMP_UUID.begin(), XMP_UUID.end());
            out.insert(out.end(), extras.xmp.begin(), extras.xmp.end());
        });
    }
    for (const std::string& xml : extras.xml) PutBox(out, "xml ", [&] { out.insert(out.end(), xml.begin(), xml.end()); });
    PutBox(out, "jp2c", [&] { out.insert(out.end(), codestream.begin(), codestream.end()); });
    return out;
}

// Builds a real wrapper around an empty codestream, so the figure follows any change to WrapJp2.
// Equal depths and no extras give 12 + 20 + 45 + 8 = 85 bytes. The ICC profile and XMP are copied
// on each call.
int64_t Jp2WrapperBytes(const Image& image, const Jp2Extras& extras)
{
    return static_cast<int64_t>(WrapJp2({}, image, extras).size());
}

// XOR undoes itself, so the same call with the same key both scrambles and restores.
void ScrambleBytes(uint8_t* bytes, int32_t length, uint8_t key)
{
    for (int32_t k = 0; k < length; ++k) bytes[k] ^= key;
}

ContainerKind FindCodestream(std::span<const uint8_t> contents, int32_t& offset, int32_t& length)
{
    offset = 0;
    length = 0;
    if (contents.empty() || contents.size() > static_cast<size_t>(INT32_MAX)) return ContainerKind::NONE;
    // A codestream starts with 0xFF, so the first byte alone gives the key: 0xA5 gives 0x5A, and a
    // plain 0xFF gives 0. The next three bytes then confirm it. A JP2 file's leading 0x00 gives
    // 0xFF, which fails on the second byte and leads on to the signature test.
    const uint8_t key = contents[0] ^ 0xFF;
    if (StartsCodestream(contents, 0, key)) {
        length = static_cast<int32_t>(contents.size());
        return key == 0 ? ContainerKind::CODESTREAM : ContainerKind::SCRAMBLED;
    }
    if (contents.size() >= sizeof JP2_SIGNATURE &&
        std::memcmp(contents.data(), JP2_SIGNATURE, sizeof JP2_SIGNATURE) == 0 &&
        FindJp2Codestream(contents, offset, length)) {
        return ContainerKind::JP2;
    }
    return ContainerKind::NONE;
}

ContainerKind UnwrapCodestream(std::vector<uint8_t>& contents, int32_t& offset, int32_t& length)
{
    const ContainerKind kind = FindCodestream(contents, offset, length);
    // The key is worked out and passed by value before the loop turns contents[0] into 0xFF.
    // offset is 0 here, as the scrambling covers the whole file.
    if (kind == ContainerKind::SCRAMBLED) ScrambleBytes(contents.data(), length, static_cast<uint8_t>(contents[0] ^ 0xFF));
    return kind;
}

}  // namespace korvax

namespace korvax {

Outcome WrapCodestreamInJp2(const std::vector<uint8_t>& codestream, std::vector<uint8_t>& jp2)
{
    jp2.clear();
    CodestreamDescription description;
    const Outcome described = Describe(codestream, description);
    if (description.container != ContainerKind::CODESTREAM)
        return {Reason::INVALID_ARGUMENT, "not a plain codestream"};
    // Tests what was read and not described.Ok(), so a codestream with damage after its image
    // header still gets a wrapper.
    if (!description.siz_read || description.components.empty())
        return {described.Ok() ? Reason::DAMAGED : described.reason,
                described.text.empty() ? "the codestream's image header cannot be read" : described.text};
    // What the header box says of the image: its size and components (no
    // planes).
    Image image;
    // The header box writes x1 - x0 and y1 - y0, so this relies on a default Image having its
    // origin at 0.
    image.x1 = static_cast<int32_t>(description.Width());
    image.y1 = static_cast<int32_t>(description.Height());
    image.num_components = static_cast<int32_t>(description.components.size());
    for (const ComponentDescription& c : description.components) {
        ImageComponent component;
        component.precision = c.precision;
        component.is_signed = c.is_signed ? 1 : 0;
        image.components.push_back(std::move(component));
    }
    jp2 = WrapJp2(codestream, image);
    return Outcome{};
}

}  // namespace korvax
