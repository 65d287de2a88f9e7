// Handlers of the coding and quantisation segments: COD, COC, QCD, QCC, RGN,
// POC. Every field is checked where it is read; a value this decoder cannot
// honour refuses the codestream rather than decode it wrongly.
//
// Within one header a COC or QCC takes precedence over the COD or QCD for its
// component whatever their order (ISO/IEC 15444-1 A.6); a tile-part header's
// segments take precedence over the main header's, which the tile received
// when its first tile-part began.
#include "codestream/byte_stream.h"
#include "codestream/markers.h"
#include "codestream/reader_state.h"
#include "tile/tree.h"

namespace korvax {
namespace {

constexpr int32_t KNOWN_CBLK_STYLES = 0x3F;
constexpr int32_t KNOWN_CODING_STYLES = CODING_STYLE_PRECINCTS | CODING_STYLE_SOP | CODING_STYLE_EPH;
constexpr int32_t MAX_DECOMPOSITION_LEVELS = MAX_RESOLUTIONS - 1;
// xcb and ycb of the standard: each at most 8, their sum at most 8.
constexpr int32_t MAX_CBLK_EXP_FIELD = 8;

int32_t ComponentIndexBytes() { return Reader().image->num_components <= 256 ? 1 : 2; }

int32_t ReadComponentIndex()
{
    int32_t c = StreamRead(ComponentIndexBytes());
    if (c >= Reader().image->num_components) Refuse();
    return c;
}

// SPcod / SPcoc for one component; the component's coding_style is set.
void ReadCodingStyleParams(TileComponentParameters& component, int32_t segment_end)
{
    int32_t levels = StreamReadByte();
    if (levels > MAX_DECOMPOSITION_LEVELS) Refuse();
    component.num_resolutions = levels + 1;
    int32_t xcb = StreamReadByte();
    int32_t ycb = StreamReadByte();
    if (xcb > MAX_CBLK_EXP_FIELD || ycb > MAX_CBLK_EXP_FIELD || xcb + ycb > MAX_CBLK_EXP_FIELD) Refuse();
    component.cblk_width_exp = xcb + 2;
    component.cblk_height_exp = ycb + 2;
    int32_t style = StreamReadByte();
    if ((style & ~KNOWN_CBLK_STYLES) != 0) Refuse();
    component.cblk_style = style;
    int32_t transform = StreamReadByte();
    if (transform > 1) Refuse();
    component.transform = transform;
    if (component.coding_style & CODING_STYLE_PRECINCTS) {
        if (StreamTell() + component.num_resolutions > segment_end) Refuse();
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            int32_t sizes = StreamReadByte();
            component.precinct_width_exp[r] = sizes & 0x0F;
            component.precinct_height_exp[r] = sizes >> 4;
            // Only the lowest resolution may have precincts of one sample.
            if (r > 0 && (component.precinct_width_exp[r] == 0 || component.precinct_height_exp[r] == 0))
                Refuse();
        }
    }
}

// Sqcx and its step sizes, from the n bytes of the segment that hold them.
void ReadQuantParams(TileComponentParameters& component, int32_t n)
{
    if (n < 2) Refuse();
    int32_t sqcx = StreamReadByte();
    int32_t style = sqcx & 0x1F;
    if (style > 2) Refuse();
    component.quant_style = style;
    component.guard_bits = sqcx >> 5;
    int32_t entries = style == 1 ? 1 : (style == 0 ? n - 1 : (n - 1) / 2);
    if (entries < 1 || entries > MAX_STEP_SIZES) Refuse();
    for (int32_t b = 0; b < entries; ++b) {
        if (style == 0) {
            component.step_sizes[b].exponent = StreamReadByte() >> 3;
            component.step_sizes[b].mantissa = 0;
        } else {
            int32_t v = StreamRead(2);
            component.step_sizes[b].exponent = v >> 11;
            component.step_sizes[b].mantissa = v & 0x7FF;
        }
    }
    component.num_step_sizes = entries;
}

}  // namespace

void ReadCod()
{
    int32_t segment_end = ReadSegmentLength(12);
    // One COD in the main header and one for a tile (A.6.1): each rewrites
    // every component, so a repeated one would cost the component count
    // again for a dozen bytes.
    if (TargetRecord().has_cod) Refuse();
    TileParameters& target = TargetParams();
    int32_t scod = StreamReadByte();
    if ((scod & ~KNOWN_CODING_STYLES) != 0) Refuse();
    int32_t progression = StreamReadByte();
    if (progression > PROGRESSION_CPRL) Refuse();
    int32_t layers = StreamRead(2);
    if (layers < 1 || layers > MAX_LAYERS) Refuse();
    int32_t mct = StreamReadByte();
    if (mct > 1) Refuse();
    target.coding_style = scod;
    target.progression = progression;
    target.num_layers = layers;
    target.use_mct = mct;
    int32_t spcod = StreamTell();
    CodestreamReader& reader = Reader();
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.coc_in_header[c] == reader.header_number) continue;
        TileComponentParameters& component = target.components[c];
        component.coding_style = scod & CODING_STYLE_PRECINCTS;
        StreamSeek(spcod);
        ReadCodingStyleParams(component, segment_end);
    }
    TargetRecord().has_cod = true;
    EndSegment(segment_end);
}

void ReadCoc()
{
    int32_t segment_end = ReadSegmentLength(8 + ComponentIndexBytes());
    int32_t c = ReadComponentIndex();
    TileComponentParameters& component = TargetParams().components[c];
    int32_t scoc = StreamReadByte();
    if ((scoc & ~CODING_STYLE_PRECINCTS) != 0) Refuse();
    component.coding_style = scoc;
    ReadCodingStyleParams(component, segment_end);
    Reader().coc_in_header[c] = Reader().header_number;
    EndSegment(segment_end);
}

void ReadQcd()
{
    int32_t segment_end = ReadSegmentLength(4);
    if (TargetRecord().has_qcd) Refuse();  // one per header and tile, as COD (A.6.4)
    int32_t fields = segment_end - StreamTell();
    int32_t start = StreamTell();
    CodestreamReader& reader = Reader();
    TileParameters& target = TargetParams();
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.qcc_in_header[c] == reader.header_number) continue;
        StreamSeek(start);
        ReadQuantParams(target.components[c], fields);
    }
    TargetRecord().has_qcd = true;
    EndSegment(segment_end);
}

void ReadQcc()
{
    int32_t segment_end = ReadSegmentLength(4 + ComponentIndexBytes());
    int32_t c = ReadComponentIndex();
    ReadQuantParams(TargetParams().components[c], segment_end - StreamTell());
    Reader().qcc_in_header[c] = Reader().header_number;
    EndSegment(segment_end);
}

void ReadRgn()
{
    int32_t segment_end = ReadSegmentLength(4 + ComponentIndexBytes());
    int32_t c = ReadComponentIndex();
    int32_t style = StreamReadByte();
    if (style != 0) Refuse();  // implicit (max-shift) ROI is the only Part 1 style
    TargetParams().components[c].roi_shift = StreamReadByte();
    EndSegment(segment_end);
}

void ReadPoc()
{
    int32_t c_bytes = ComponentIndexBytes();
    int32_t entry_bytes = 5 + 2 * c_bytes;
    int32_t segment_end = ReadSegmentLength(2 + entry_bytes);
    int32_t entries = (segment_end - StreamTell()) / entry_bytes;
    HeaderRecord& record = TargetRecord();
    for (int32_t i = 0; i < entries; ++i) {
        PocEntry entry;
        entry.resolution_start = StreamReadByte();
        entry.component_start = StreamRead(c_bytes);
        entry.layer_end = StreamRead(2);
        entry.resolution_end = StreamReadByte();
        entry.component_end = StreamRead(c_bytes);
        // With one-byte component indexes, CEpoc 0 stands for 256.
        if (c_bytes == 1 && entry.component_end == 0) entry.component_end = 256;
        int32_t progression = StreamReadByte();
        if (progression > PROGRESSION_CPRL) Refuse();
        TargetParams().progression = progression;
        if (record.poc_entries == 0) record.poc = entry;
        ++record.poc_entries;
    }
    EndSegment(segment_end);
}

}  // namespace korvax
