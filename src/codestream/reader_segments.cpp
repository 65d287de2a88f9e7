// Handlers of the coding and quantisation segments: COD, COC, QCD, QCC, RGN,
// POC. Every field is checked where it is read; a value this decoder cannot
// honour refuses the codestream rather than decode it wrongly.
//
// Within one header a COC or QCC takes precedence over the COD or QCD for its
// component whatever their order (ISO/IEC 15444-1 A.6); a tile-part header's
// segments take precedence over the main header's, which the tile received
// when its first tile-part began.
#include <string>

#include "codestream/byte_stream.h"
#include "codestream/markers.h"
#include "codestream/reader_state.h"
#include "common/escape.h"
#include "common/limits.h"

namespace korvax {
namespace {

// Code-block style bits the tier-1 decoder does not implement: decoding
// such blocks as if the flags were absent would give wrong pixels. Bit 0x40 marks
// high-throughput code-blocks (ISO/IEC 15444-15); 0x80 has no meaning yet.
constexpr struct {
    int32_t bit;
    const char* text;
} UNSUPPORTED_CBLK_STYLES[] = {
    {0x40, "high-throughput code-blocks (code-block style 0x40)"},
    {0x80, "unknown code-block style bit 0x80"},
};
constexpr int32_t KNOWN_CODING_STYLES = CODING_STYLE_PRECINCTS | CODING_STYLE_SOP | CODING_STYLE_EPH;
// xcb and ycb of the standard: each at most 8, their sum at most 8.
constexpr int32_t MAX_CBLK_EXP_FIELD = 8;

int32_t ComponentIndexBytes(const CodestreamReader& reader) { return reader.image->num_components <= 256 ? 1 : 2; }

int32_t ReadComponentIndex(ByteStream& stream, const CodestreamReader& reader)
{
    int32_t c = StreamRead(stream, ComponentIndexBytes(reader));
    if (c >= reader.image->num_components)
        Refuse("component " + std::to_string(c) + " of " + std::to_string(reader.image->num_components));
    return c;
}

// SPcod / SPcoc for one component; the component's coding_style is set.
void ReadCodingStyleParams(ByteStream& stream, CodestreamReader& reader, TileComponentParameters& component,
                           int32_t segment_end)
{
    int32_t levels = StreamReadByte(stream);
    if (levels > MAX_DECOMPOSITION_LEVELS) Refuse(std::to_string(levels) + " decomposition levels");
    component.num_resolutions = levels + 1;
    int32_t xcb = StreamReadByte(stream);
    int32_t ycb = StreamReadByte(stream);
    if (xcb > MAX_CBLK_EXP_FIELD || ycb > MAX_CBLK_EXP_FIELD || xcb + ycb > MAX_CBLK_EXP_FIELD)
        Refuse("code-block size exponents " + std::to_string(xcb + 2) + " and " + std::to_string(ycb + 2));
    component.cblk_width_exp = xcb + 2;
    component.cblk_height_exp = ycb + 2;
    int32_t style = StreamReadByte(stream);
    for (const auto& unsupported : UNSUPPORTED_CBLK_STYLES) {
        if (style & unsupported.bit) Unsupported(reader, unsupported.text);
    }
    component.cblk_style = style;
    int32_t transform = StreamReadByte(stream);
    if (transform > 1)
        Unsupported(reader, "wavelet filter other than 9/7 and 5/3 (transform " + std::to_string(transform) + ")");
    component.transform = transform;
    if (component.coding_style & CODING_STYLE_PRECINCTS) {
        if (StreamTell(stream) + component.num_resolutions > segment_end) Refuse("precinct sizes past its length");
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            int32_t sizes = StreamReadByte(stream);
            component.precinct_width_exp[r] = sizes & 0x0F;
            component.precinct_height_exp[r] = sizes >> 4;
            // Only the lowest resolution may have precincts of one sample.
            if (r > 0 && (component.precinct_width_exp[r] == 0 || component.precinct_height_exp[r] == 0))
                Refuse("precincts of one sample above the lowest resolution");
        }
    }
}

// Sqcx and its step sizes, from the n bytes of the segment that hold them.
void ReadQuantParams(ByteStream& stream, TileComponentParameters& component, int32_t n)
{
    if (n < 2) Refuse("no step size");
    int32_t sqcx = StreamReadByte(stream);
    int32_t style = sqcx & 0x1F;
    if (style > 2) Refuse("quantisation style " + std::to_string(style));
    component.quant_style = style;
    component.guard_bits = sqcx >> 5;
    int32_t entries = style == 1 ? 1 : (style == 0 ? n - 1 : (n - 1) / 2);
    if (entries < 1 || entries > MAX_STEP_SIZES) Refuse(std::to_string(entries) + " step sizes");
    for (int32_t b = 0; b < entries; ++b) {
        if (style == 0) {
            component.step_sizes[b].exponent = StreamReadByte(stream) >> 3;
            component.step_sizes[b].mantissa = 0;
        } else {
            int32_t v = StreamRead(stream, 2);
            component.step_sizes[b].exponent = v >> 11;
            component.step_sizes[b].mantissa = v & 0x7FF;
        }
    }
    component.num_step_sizes = entries;
}

}  // namespace

void ReadCod(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 12);
    // One COD in the main header and one for a tile (A.6.1): each rewrites
    // every component, so a repeated one would cost the component count
    // again for a dozen bytes.
    if (TargetRecord(reader).has_cod) Refuse("a second COD for the same header or tile");
    TileParameters& target = TargetParams(reader);
    int32_t scod = StreamReadByte(stream);
    if ((scod & ~KNOWN_CODING_STYLES) != 0) Refuse("Scod 0x" + Hex16(scod).substr(2));
    int32_t progression = StreamReadByte(stream);
    if (progression > PROGRESSION_CPRL) Refuse("progression order " + std::to_string(progression));
    int32_t layers = StreamRead(stream, 2);
    if (layers < 1) Refuse("no layer");
    if (layers > MAX_LAYERS)
        TriggerEscape(Reason::LIMIT, std::to_string(layers) + " layers, more than " + std::to_string(MAX_LAYERS));
    int32_t mct = StreamReadByte(stream);
    if (mct > 1) Refuse("component transform " + std::to_string(mct));
    target.coding_style = scod;
    target.progression = progression;
    target.num_layers = layers;
    target.use_mct = mct;
    int32_t spcod = StreamTell(stream);
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.coc_in_header[c] == reader.header_number) continue;
        TileComponentParameters& component = target.components[c];
        component.coding_style = scod & CODING_STYLE_PRECINCTS;
        StreamSeek(stream, spcod);
        ReadCodingStyleParams(stream, reader, component, segment_end);
    }
    TargetRecord(reader).has_cod = true;
    EndSegment(stream, segment_end);
}

void ReadCoc(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 8 + ComponentIndexBytes(reader));
    int32_t c = ReadComponentIndex(stream, reader);
    TileComponentParameters& component = TargetParams(reader).components[c];
    int32_t scoc = StreamReadByte(stream);
    if ((scoc & ~CODING_STYLE_PRECINCTS) != 0) Refuse("Scoc 0x" + Hex16(scoc).substr(2));
    component.coding_style = scoc;
    ReadCodingStyleParams(stream, reader, component, segment_end);
    reader.coc_in_header[c] = reader.header_number;
    EndSegment(stream, segment_end);
}

void ReadQcd(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 4);
    if (TargetRecord(reader).has_qcd) Refuse("a second QCD for the same header or tile");  // as COD (A.6.4)
    int32_t fields = segment_end - StreamTell(stream);
    int32_t start = StreamTell(stream);
    TileParameters& target = TargetParams(reader);
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.qcc_in_header[c] == reader.header_number) continue;
        StreamSeek(stream, start);
        ReadQuantParams(stream, target.components[c], fields);
    }
    TargetRecord(reader).has_qcd = true;
    EndSegment(stream, segment_end);
}

void ReadQcc(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 4 + ComponentIndexBytes(reader));
    int32_t c = ReadComponentIndex(stream, reader);
    ReadQuantParams(stream, TargetParams(reader).components[c], segment_end - StreamTell(stream));
    reader.qcc_in_header[c] = reader.header_number;
    EndSegment(stream, segment_end);
}

void ReadRgn(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 4 + ComponentIndexBytes(reader));
    int32_t c = ReadComponentIndex(stream, reader);
    int32_t style = StreamReadByte(stream);
    if (style != 0) Refuse("region style " + std::to_string(style));  // max-shift is the only Part 1 style
    TargetParams(reader).components[c].roi_shift = StreamReadByte(stream);
    EndSegment(stream, segment_end);
}

void ReadPoc(ByteStream& stream, CodestreamReader& reader)
{
    int32_t c_bytes = ComponentIndexBytes(reader);
    int32_t entry_bytes = 5 + 2 * c_bytes;
    int32_t segment_end = ReadSegmentLength(stream, 2 + entry_bytes);
    int32_t entries = (segment_end - StreamTell(stream)) / entry_bytes;
    HeaderRecord& record = TargetRecord(reader);
    if (static_cast<int64_t>(record.volumes.size()) + entries > MAX_PROGRESSION_VOLUMES)
        TriggerEscape(Reason::LIMIT, "more than " + std::to_string(MAX_PROGRESSION_VOLUMES) +
                                         " progression-order changes for one tile");
    for (int32_t i = 0; i < entries; ++i) {
        ProgressionVolume volume;
        volume.resolution_start = StreamReadByte(stream);
        volume.component_start = StreamRead(stream, c_bytes);
        volume.layer_end = StreamRead(stream, 2);
        volume.resolution_end = StreamReadByte(stream);
        volume.component_end = StreamRead(stream, c_bytes);
        // With one-byte component indexes, CEpoc 0 stands for 256.
        if (c_bytes == 1 && volume.component_end == 0) volume.component_end = 256;
        volume.progression = StreamReadByte(stream);
        if (volume.progression > PROGRESSION_CPRL) Refuse("progression order " + std::to_string(volume.progression));
        record.volumes.push_back(volume);
    }
    EndSegment(stream, segment_end);
}

}  // namespace korvax
