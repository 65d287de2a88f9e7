// Handlers of the coding and quantisation segments: COD, COC, QCD, QCC, RGN,
// POC. A segment's fields are read once into a record (the main header's
// stay in the parsed records, for a description), then checked as they are
// given to each component they apply to; a value this decoder cannot honour
// refuses the codestream rather than decode it wrongly.
//
// Within one header a COC or QCC takes precedence over the COD or QCD for its
// component whatever their order (ISO/IEC 15444-1 A.6); a tile-part header's
// segments take precedence over the main header's, which the tile received
// when its first tile-part began.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

// SPcod / SPcoc as they stand, with the precinct sizes the segment holds (up
// to one per resolution).
void ReadCodingStyleFields(ByteStream& stream, int32_t segment_end, CodingStyleRecord& record)
{
    record.levels = StreamReadByte(stream);
    record.cblk_width_exp = StreamReadByte(stream) + 2;
    record.cblk_height_exp = StreamReadByte(stream) + 2;
    record.cblk_style = StreamReadByte(stream);
    record.transform = StreamReadByte(stream);
    if (!record.explicit_precincts) return;
    for (int32_t r = 0; r <= record.levels && StreamTell(stream) < segment_end; ++r)
        record.precincts.push_back(StreamReadByte(stream));
}

// Gives the component the record's SPcod / SPcoc, checking each field; the
// component's coding_style is set.
void ApplyCodingStyle(CodestreamReader& reader, const CodingStyleRecord& record, TileComponentParameters& component)
{
    if (record.levels > MAX_DECOMPOSITION_LEVELS) Refuse(std::to_string(record.levels) + " decomposition levels");
    component.num_resolutions = record.levels + 1;
    const int32_t xcb = record.cblk_width_exp - 2;
    const int32_t ycb = record.cblk_height_exp - 2;
    if (xcb > MAX_CBLK_EXP_FIELD || ycb > MAX_CBLK_EXP_FIELD || xcb + ycb > MAX_CBLK_EXP_FIELD)
        Refuse("code-block size exponents " + std::to_string(xcb + 2) + " and " + std::to_string(ycb + 2));
    component.cblk_width_exp = record.cblk_width_exp;
    component.cblk_height_exp = record.cblk_height_exp;
    for (const auto& unsupported : UNSUPPORTED_CBLK_STYLES) {
        if (record.cblk_style & unsupported.bit) Unsupported(reader, unsupported.text);
    }
    component.cblk_style = record.cblk_style;
    if (record.transform > 1)
        Unsupported(reader,
                    "wavelet filter other than 9/7 and 5/3 (transform " + std::to_string(record.transform) + ")");
    component.transform = record.transform;
    if (component.coding_style & CODING_STYLE_PRECINCTS) {
        if (static_cast<int32_t>(record.precincts.size()) < component.num_resolutions)
            Refuse("precinct sizes past its length");
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            const int32_t sizes = record.precincts[static_cast<size_t>(r)];
            component.precinct_width_exp[r] = sizes & 0x0F;
            component.precinct_height_exp[r] = sizes >> 4;
            // Only the lowest resolution may have precincts of one sample.
            if (r > 0 && (component.precinct_width_exp[r] == 0 || component.precinct_height_exp[r] == 0))
                Refuse("precincts of one sample above the lowest resolution");
        }
    }
}

// Sqcx and its step sizes as they stand, from the n bytes of the segment
// that hold them.
struct QuantisationFields {
    QuantisationRecord record;
    int32_t bytes = 0;  // n
    StepSize steps[MAX_STEP_SIZES];  // the first of record.step_count
};

void ReadQuantisationFields(ByteStream& stream, int32_t n, QuantisationFields& fields)
{
    QuantisationRecord& record = fields.record;
    fields.bytes = n;
    const int32_t sqcx = n >= 1 ? StreamReadByte(stream) : 0;
    record.style = sqcx & 0x1F;
    record.guard_bits = sqcx >> 5;
    record.step_count = record.style == 1 ? 1 : (record.style == 0 ? n - 1 : (n - 1) / 2);
    for (int32_t b = 0; b < record.step_count && b < MAX_STEP_SIZES; ++b) {
        if (record.style == 0) {
            fields.steps[b].exponent = StreamReadByte(stream) >> 3;
            fields.steps[b].mantissa = 0;
        } else {
            const int32_t v = StreamRead(stream, 2);
            fields.steps[b].exponent = v >> 11;
            fields.steps[b].mantissa = v & 0x7FF;
        }
    }
}

// Gives the component the quantisation, checking it.
void ApplyQuantisation(const QuantisationFields& fields, TileComponentParameters& component)
{
    const QuantisationRecord& record = fields.record;
    if (fields.bytes < 2) Refuse("no step size");
    if (record.style > 2) Refuse("quantisation style " + std::to_string(record.style));
    component.quant_style = record.style;
    component.guard_bits = record.guard_bits;
    if (record.step_count < 1 || record.step_count > MAX_STEP_SIZES)
        Refuse(std::to_string(record.step_count) + " step sizes");
    std::copy_n(fields.steps, record.step_count, component.step_sizes);
    component.num_step_sizes = record.step_count;
}

// Keeps a main-header record of component record.component: one per
// component, a repeated segment's replacing the earlier one's.
template <typename Record>
void KeepComponentRecord(std::vector<Record>& records, Record record)
{
    for (Record& kept : records) {
        if (kept.component == record.component) return void(kept = std::move(record));
    }
    records.push_back(std::move(record));
}

bool InMainHeader(const CodestreamReader& reader) { return reader.state == READER_MAIN_HEADER; }

}  // namespace

void ReadCod(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 12);
    // One COD in the main header and one for a tile (A.6.1): each rewrites
    // every component, so a repeated one would cost the component count
    // again for a dozen bytes.
    if (TargetRecord(reader).has_cod) Refuse("a second COD for the same header or tile");
    TileParameters& target = TargetParams(reader);
    CodingStyleRecord record;
    record.scod = StreamReadByte(stream);
    if ((record.scod & ~KNOWN_CODING_STYLES) != 0) Refuse("Scod 0x" + Hex16(record.scod).substr(2));
    record.progression = StreamReadByte(stream);
    if (record.progression > PROGRESSION_CPRL) Refuse("progression order " + std::to_string(record.progression));
    record.layers = StreamRead(stream, 2);
    if (record.layers < 1) Refuse("no layer");
    if (record.layers > MAX_LAYERS)
        TriggerEscape(Reason::LIMIT, std::to_string(record.layers) + " layers, more than " + std::to_string(MAX_LAYERS));
    record.mct = StreamReadByte(stream);
    if (record.mct > 1) Refuse("component transform " + std::to_string(record.mct));
    target.coding_style = record.scod;
    target.progression = record.progression;
    target.num_layers = record.layers;
    target.use_mct = record.mct;
    record.explicit_precincts = (record.scod & CODING_STYLE_PRECINCTS) != 0;
    ReadCodingStyleFields(stream, segment_end, record);
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.coc_in_header[c] == reader.header_number) continue;
        TileComponentParameters& component = target.components[c];
        component.coding_style = record.scod & CODING_STYLE_PRECINCTS;
        ApplyCodingStyle(reader, record, component);
    }
    TargetRecord(reader).has_cod = true;
    EndSegment(stream, segment_end);
    if (!InMainHeader(reader)) return;
    reader.parsed->cod = std::move(record);
    reader.parsed->cod_read = true;
}

void ReadCoc(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 8 + ComponentIndexBytes(reader));
    int32_t c = ReadComponentIndex(stream, reader);
    TileComponentParameters& component = TargetParams(reader).components[c];
    int32_t scoc = StreamReadByte(stream);
    if ((scoc & ~CODING_STYLE_PRECINCTS) != 0) Refuse("Scoc 0x" + Hex16(scoc).substr(2));
    component.coding_style = scoc;
    CodingStyleRecord record;
    record.component = c;
    record.explicit_precincts = (scoc & CODING_STYLE_PRECINCTS) != 0;
    ReadCodingStyleFields(stream, segment_end, record);
    ApplyCodingStyle(reader, record, component);
    reader.coc_in_header[c] = reader.header_number;
    EndSegment(stream, segment_end);
    if (InMainHeader(reader)) KeepComponentRecord(reader.parsed->cocs, std::move(record));
}

void ReadQcd(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 4);
    if (TargetRecord(reader).has_qcd) Refuse("a second QCD for the same header or tile");  // as COD (A.6.4)
    TileParameters& target = TargetParams(reader);
    QuantisationFields fields;
    ReadQuantisationFields(stream, segment_end - StreamTell(stream), fields);
    for (int32_t c = 0; c < reader.image->num_components; ++c) {
        if (reader.qcc_in_header[c] == reader.header_number) continue;
        ApplyQuantisation(fields, target.components[c]);
    }
    TargetRecord(reader).has_qcd = true;
    EndSegment(stream, segment_end);
    if (!InMainHeader(reader)) return;
    reader.parsed->qcd = fields.record;
    reader.parsed->qcd_read = true;
}

void ReadQcc(ByteStream& stream, CodestreamReader& reader)
{
    int32_t segment_end = ReadSegmentLength(stream, 4 + ComponentIndexBytes(reader));
    int32_t c = ReadComponentIndex(stream, reader);
    QuantisationFields fields;
    ReadQuantisationFields(stream, segment_end - StreamTell(stream), fields);
    fields.record.component = c;
    ApplyQuantisation(fields, TargetParams(reader).components[c]);
    reader.qcc_in_header[c] = reader.header_number;
    EndSegment(stream, segment_end);
    if (InMainHeader(reader)) KeepComponentRecord(reader.parsed->qccs, fields.record);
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
    reader.parsed->most_poc_entries = std::max(reader.parsed->most_poc_entries, entries);
}

}  // namespace korvax
