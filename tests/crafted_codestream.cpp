/*
 * Builds JPEG 2000 codestreams from plain field values, writing them unchecked so that a test can
 * state impossible ones. The segment functions each pack one marker segment's body, and
 * CraftCodestream puts them in main-header order and leaves the joining to JoinCodestream.
 * CraftedBytes instead appends straight to its own buffer, so its chained calls must come in
 * codestream order.
 */
#include "crafted_codestream.h"

#include <cstddef>

namespace korvax::test {
namespace {

// The tail that COD and COC share. Values are cut to their low byte, not range-checked.
void PutCodingStyleParams(std::vector<uint8_t>& body, const CraftedCoding& coding, bool precincts)
{
    body.push_back(static_cast<uint8_t>(coding.levels));
    body.push_back(static_cast<uint8_t>(coding.xcb));
    body.push_back(static_cast<uint8_t>(coding.ycb));
    body.push_back(static_cast<uint8_t>(coding.cblk_style));
    body.push_back(static_cast<uint8_t>(coding.transform));
    if (precincts) {
        for (int32_t r = 0; r <= coding.levels; ++r) {
            // Resolution 0 comes first and may have its own exponent. One exponent serves both
            // width (low four bits) and height (high four), so 15 gives 0xFF.
            int32_t e = r == 0 && coding.lowest_precinct_exp >= 0 ? coding.lowest_precinct_exp : coding.precinct_exp;
            body.push_back(static_cast<uint8_t>(e | e << 4));
        }
    }
}

}  // namespace

Segment SizSegment(const CraftedImage& image)
{
    std::vector<uint8_t> body;
    PutBytes(body, image.rsiz, 2);
    for (uint32_t v : {image.x1, image.y1, image.x0, image.y0, image.tile_width, image.tile_height,
                       image.grid_x0, image.grid_y0})
        PutBytes(body, v, 4);
    PutBytes(body, static_cast<uint32_t>(image.components.size()), 2);
    for (const CraftedComponent& c : image.components) {
        // Depth is stored less one with the sign in bit 7: 8-bit unsigned gives 0x07, 16-bit
        // signed 0x8F.
        body.push_back(static_cast<uint8_t>((c.precision - 1) | (c.is_signed << 7)));
        body.push_back(static_cast<uint8_t>(c.dx));
        body.push_back(static_cast<uint8_t>(c.dy));
    }
    return MakeSegment(0xFF51, std::move(body));
}

Segment CodSegment(const CraftedCoding& coding)
{
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(coding.coding_style));
    body.push_back(static_cast<uint8_t>(coding.progression));
    PutBytes(body, static_cast<uint32_t>(coding.layers), 2);
    body.push_back(static_cast<uint8_t>(coding.use_mct));
    PutCodingStyleParams(body, coding, (coding.coding_style & 1) != 0);
    return MakeSegment(0xFF52, std::move(body));
}

Segment CocSegment(int32_t component, int32_t num_components, const CraftedCoding& coding)
{
    std::vector<uint8_t> body;
    PutBytes(body, static_cast<uint32_t>(component), num_components <= 256 ? 1 : 2);
    // Only the precinct bit belongs in a COC; the SOP and EPH bits are COD's alone.
    body.push_back(static_cast<uint8_t>(coding.coding_style & 1));
    PutCodingStyleParams(body, coding, (coding.coding_style & 1) != 0);
    return MakeSegment(0xFF53, std::move(body));
}

Segment QcdSegment(int32_t levels, int32_t guard_bits, int32_t exponent)
{
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(guard_bits << 5));
    // One band for the lowest resolution and three per level, so 5 levels give 16 bytes. The
    // exponent sits in the top five bits: 10 is written as 0x50.
    for (int32_t b = 0; b < 3 * levels + 1; ++b) body.push_back(static_cast<uint8_t>(exponent << 3));
    return MakeSegment(0xFF5C, std::move(body));
}

std::vector<uint8_t> CraftCodestream(const CraftedImage& image, const CraftedCoding& coding,
                                     const std::vector<TilePart>& tile_parts,
                                     const std::vector<Segment>& extra_main)
{
    Codestream cs;
    cs.main_header = {SizSegment(image), CodSegment(coding), QcdSegment(coding.levels)};
    cs.main_header.insert(cs.main_header.end(), extra_main.begin(), extra_main.end());
    cs.tile_parts = tile_parts;
    return JoinCodestream(cs);
}

std::vector<TilePart> TilePartPerTile(int32_t num_tiles, const std::vector<uint8_t>& data)
{
    std::vector<TilePart> parts(static_cast<size_t>(num_tiles));
    for (int32_t t = 0; t < num_tiles; ++t) {
        parts[static_cast<size_t>(t)].tile = t;
        parts[static_cast<size_t>(t)].data = data;
    }
    return parts;
}

CraftedBytes& CraftedBytes::U8(int64_t v)
{
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
}

// High byte first; U8 drops the higher bits, so oversized values wrap.
CraftedBytes& CraftedBytes::U16(int64_t v) { return U8(v >> 8).U8(v); }

CraftedBytes& CraftedBytes::U32(int64_t v) { return U16(v >> 16).U16(v); }

CraftedBytes& CraftedBytes::Put(const Segment& segment)
{
    // The length counts its own two bytes but not the marker's: a 5-byte body gives 7.
    Marker(segment.code).U16(static_cast<int64_t>(segment.body.size()) + 2);
    bytes.insert(bytes.end(), segment.body.begin(), segment.body.end());
    return *this;
}

CraftedBytes& CraftedBytes::Part(int32_t tile, const std::vector<uint8_t>& data, int64_t psot)
{
    // 12 bytes of SOT segment, marker included, and 2 of SOD: 3 data bytes make 17.
    const int64_t length = 12 + 2 + static_cast<int64_t>(data.size());
    // Only a negative psot selects the computed length, so an explicit 0 is written as 0.
    Marker(0xFF90).U16(10).U16(tile).U32(psot >= 0 ? psot : length).U8(0).U8(1).Marker(0xFF93);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

}  // namespace korvax::test
