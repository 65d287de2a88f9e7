// The codestream reader: the marker table and its six states, SIZ, the
// tile-part segments, and at EOC the tiles' parameters completed.
#include "codestream/reader.h"

#include <algorithm>
#include <string>

#include "codestream/byte_stream.h"
#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/reader_state.h"
#include "common/escape.h"
#include "common/int_math.h"
#include "common/limits.h"

namespace korvax {
namespace {

// SOT 12 bytes and SOD 2: the least a tile-part can hold.
constexpr int32_t MIN_TILE_PART_LENGTH = 14;
// Rsiz capability bits of ISO/IEC 15444-2 extensions and of high-throughput
// code-blocks.
constexpr int32_t RSIZ_EXTENSIONS = 0x8000;
constexpr int32_t RSIZ_HIGH_THROUGHPUT = 0x4000;

// SOC has no segment, so the cursor already stands on the next marker. Only the state moves on,
// and the marker table then accepts nothing but SIZ.
void ReadSoc(ByteStream&, CodestreamReader& reader) { reader.state = READER_EXPECT_SIZ; }

// The decode asks for what the codestream does not have.
[[noreturn]] void RefuseWindow(const std::string& what)
{
    TriggerEscape(Reason::INVALID_ARGUMENT, what);
}

// The minimum is 2 because a segment's length counts its own two bytes; even ignored content must
// fit in the buffer.
void SkipSegment(ByteStream& stream, CodestreamReader&) { EndSegment(stream, ReadSegmentLength(stream, 2)); }

int32_t ReadSize(ByteStream& stream)
{
    // StreamRead hands back values from 2^31 up as negative numbers, so one sign test catches them
    // and callers get a size in 0 to 2^31 - 1.
    int32_t value = StreamRead(stream, 4);
    if (value < 0) TriggerEscape(Reason::LIMIT, "a size of 2^31 or more");
    return value;
}

// The bytes of the planes a decode gives the request's window: the
// window's, or for a decode tile row by tile row those of its largest tile
// row. A tile row is tile_height lines of the reference grid: on a
// component's reduced grid (every coordinate ceil(y / (dy 2^reduce))) that is
// at most one line more than tile_height / (dy 2^reduce), rounded up. The
// sum stops at TOO_MANY: planes of up to 2^62 samples each would otherwise
// wrap it past 2^64 to a figure within the limit.
uint64_t DecodePlaneBytes(const Image& image, const CodingParameters& cp, const ParseRequest& request)
{
    constexpr uint64_t TOO_MANY = uint64_t{1} << 60;  // above every memory limit
    const DecodeWindow& window = request.window;
    const int32_t reduce = std::clamp(window.reduce, 0, MAX_REDUCE);
    uint64_t bytes = 0;
    for (int32_t c = 0; c < image.num_components; ++c) {
        const Rect64 plane = WindowPlane(image, c, window);
        int64_t lines = plane.Height();
        if (request.tile_rows) {
            const int64_t step = int64_t{image.components[static_cast<size_t>(c)].dy} << reduce;
            lines = std::min(lines, CeilDiv64(cp.tile_height, step) + 1);
        }
        const uint64_t area = static_cast<uint64_t>(plane.Width()) * static_cast<uint64_t>(lines);
        if (area > TOO_MANY / 4 || bytes > TOO_MANY) return TOO_MANY;
        bytes += 4 * area;
    }
    return bytes;
}

// SIZ's image and tile-grid fields, and their checks.
void ReadSizGrid(ByteStream& stream, Image& image, CodingParameters& cp)
{
    image.x1 = ReadSize(stream);
    image.y1 = ReadSize(stream);
    image.x0 = ReadSize(stream);
    image.y0 = ReadSize(stream);
    cp.tile_width = ReadSize(stream);
    cp.tile_height = ReadSize(stream);
    cp.grid_x0 = ReadSize(stream);
    cp.grid_y0 = ReadSize(stream);
}

void CheckSizGrid(const Image& image, const CodingParameters& cp)
{
    if (image.x1 <= image.x0 || image.y1 <= image.y0) Refuse("the image area is empty");
    if (cp.tile_width < 1 || cp.tile_height < 1) Refuse("a tile size of 0");
    // The tile grid covers the image's first sample, so no tile is empty.
    if (cp.grid_x0 > image.x0 || int64_t{cp.grid_x0} + cp.tile_width <= image.x0 || cp.grid_y0 > image.y0 ||
        int64_t{cp.grid_y0} + cp.tile_height <= image.y0)
        Refuse("the tile grid does not cover the image origin");
}

// SIZ's component records: precision, sign and sub-sampling.
void ReadSizComponents(ByteStream& stream, CodestreamReader& reader, int32_t components)
{
    Image& image = *reader.image;
    image.num_components = components;
    image.components.resize(static_cast<size_t>(components));
    for (ImageComponent& component : image.components) {
        int32_t ssiz = StreamReadByte(stream);
        component.precision = (ssiz & 0x7F) + 1;
        component.is_signed = ssiz >> 7;
        component.dx = StreamReadByte(stream);
        component.dy = StreamReadByte(stream);
        if (component.precision > CODEC_MAX_PRECISION)
            Unsupported(reader, "precision above " + std::to_string(CODEC_MAX_PRECISION) + " bits");
        if (component.dx < 1 || component.dy < 1) Refuse("a sub-sampling of 0");
    }
}

// The tiles across and down, each of bounds below 2^31.
void CountTiles(const Image& image, CodingParameters& cp)
{
    int64_t tiles_wide = (int64_t{image.x1} - cp.grid_x0 + cp.tile_width - 1) / cp.tile_width;
    int64_t tiles_high = (int64_t{image.y1} - cp.grid_y0 + cp.tile_height - 1) / cp.tile_height;
    if (tiles_wide * tiles_high > MAX_TILES) Refuse(std::to_string(tiles_wide * tiles_high) + " tiles");
    // Every tile's bounds must be representable.
    if (cp.grid_x0 + tiles_wide * cp.tile_width > INT32_MAX || cp.grid_y0 + tiles_high * cp.tile_height > INT32_MAX)
        TriggerEscape(Reason::LIMIT, "tiles that reach 2^31");
    cp.tiles_wide = static_cast<int32_t>(tiles_wide);
    cp.tiles_high = static_cast<int32_t>(tiles_high);
}

// The request against the image: a window must meet it, and so must a
// reduction: one that leaves no column or no row of the image (65534 x 13
// from (1, 2) by 2^4: 4095 x 0) leaves nothing to decode. (A window that
// reduces to nothing is an empty cut of a whole image.)
void CheckRequestMeetsImage(const Image& image, const ParseRequest& request)
{
    if (request.window.has_region && WindowArea(image, request.window).Area() == 0)
        RefuseWindow("the region lies outside the image");
    if (const int32_t r = request.window.reduce; r > 0 && r <= 31 && !request.window.has_region) {
        auto reduced = [r](int64_t v) { return (v + (int64_t{1} << r) - 1) >> r; };
        const int64_t wide = reduced(image.x1) - reduced(image.x0), high = reduced(image.y1) - reduced(image.y0);
        if (wide <= 0 || high <= 0)
            RefuseWindow("reduce " + std::to_string(r) + " leaves nothing of the " +
                         std::to_string(int64_t{image.x1} - image.x0) + " x " +
                         std::to_string(int64_t{image.y1} - image.y0) + " image (" + std::to_string(wide) + " x " +
                         std::to_string(high) + ")");
    }
}

// Everything the decode allocates for SIZ is bounded by the memory limit.
void CheckSizMemory(const Image& image, const CodingParameters& cp, const ParseRequest& request)
{
    const int32_t tiles = cp.tiles_wide * cp.tiles_high;
    const uint64_t bytes = DecodePlaneBytes(image, cp, request) +
                           static_cast<uint64_t>(tiles + 1) *
                               (sizeof(TileParameters) + static_cast<uint64_t>(image.num_components) *
                                                             sizeof(TileComponentParameters));
    if (bytes > request.memory_limit)
        TriggerEscape(Reason::LIMIT, "the image needs " + std::to_string(bytes) +
                                         " bytes, more than the memory limit of " +
                                         std::to_string(request.memory_limit));
}

// The records of every tile and component the rest of the codestream fills.
void MakeTileRecords(CodestreamReader& reader)
{
    CodingParameters& cp = *reader.coding_params;
    const size_t tiles = static_cast<size_t>(cp.tiles_wide) * static_cast<size_t>(cp.tiles_high);
    const size_t components = static_cast<size_t>(reader.image->num_components);
    cp.tile_parameters.resize(tiles);
    for (TileParameters& tile : cp.tile_parameters) tile.components.resize(components);
    reader.default_params.components.assign(components, TileComponentParameters{});
    reader.tile_records.assign(tiles, HeaderRecord{});
    reader.tile_seen.assign(tiles, 0);
    reader.parsed->tiles.assign(tiles, {});
    reader.coc_in_header.assign(components, 0);
    reader.qcc_in_header.assign(components, 0);
}

void ReadSiz(ByteStream& stream, CodestreamReader& reader)
{
    int32_t length_start = StreamTell(stream);
    int32_t segment_end = ReadSegmentLength(stream, 41);
    int32_t rsiz = StreamRead(stream, 2);
    if (rsiz & RSIZ_EXTENSIONS) Unsupported(reader, "ISO/IEC 15444-2 extensions (Rsiz 0x" + Hex16(rsiz) + ")");
    if (rsiz & RSIZ_HIGH_THROUGHPUT) Unsupported(reader, "high-throughput codestream (Rsiz 0x" + Hex16(rsiz) + ")");
    Image& image = *reader.image;
    CodingParameters& cp = *reader.coding_params;
    ReadSizGrid(stream, image, cp);
    int32_t components = StreamRead(stream, 2);
    CheckSizGrid(image, cp);
    if (components < 1 || components > MAX_COMPONENTS) Refuse(std::to_string(components) + " components");
    if (segment_end - length_start != 38 + 3 * components)
        Refuse("Lsiz " + std::to_string(segment_end - length_start) + " does not match " + std::to_string(components) +
               " components");
    ReadSizComponents(stream, reader, components);
    CountTiles(image, cp);
    CheckRequestMeetsImage(image, *reader.request);
    CheckSizMemory(image, cp, *reader.request);
    MakeTileRecords(reader);
    reader.parsed->rsiz = rsiz;
    reader.parsed->siz_read = true;
    reader.parsed->siz_supported = reader.parsed->unsupported.empty();
    reader.state = READER_MAIN_HEADER;
    EndSegment(stream, segment_end);
}

// The tile's parameters become the main header's (its component array keeps
// its place).
void CopyDefaults(const CodestreamReader& reader, TileParameters& params)
{
    // Needs both component arrays at the size ReadSiz gave them, as std::copy does not grow its
    // target. volumes is not copied: FinishTileParameters takes it from the header records.
    const TileParameters& defaults = reader.default_params;
    params.coding_style = defaults.coding_style;
    params.progression = defaults.progression;
    params.num_layers = defaults.num_layers;
    params.use_mct = defaults.use_mct;
    std::copy(std::begin(defaults.layer_budgets), std::end(defaults.layer_budgets), params.layer_budgets);
    std::copy(defaults.components.begin(), defaults.components.end(), params.components.begin());
}

// Offset of the last EOC marker at or after the cursor, or the buffer's
// length when there is none.
int64_t LastEocOffset(ByteStream& stream)
{
    const uint8_t* here = StreamCurrent(stream);
    int32_t left = StreamBytesLeft(stream);
    // The search runs backwards, so the last FF D9 pair counts. With the cursor at 112 and 100
    // bytes left that end in EOC, i = 98 matches at once and the result is 210. With fewer than
    // two bytes left the loop does not run.
    for (int32_t i = left - 2; i >= 0; --i) {
        if (here[i] == 0xFF && here[i + 1] == 0xD9) return int64_t{StreamTell(stream)} + i;
    }
    return int64_t{StreamTell(stream)} + left;
}

void ReadSot(ByteStream& stream, CodestreamReader& reader)
{
    int64_t sot_position = int64_t{StreamTell(stream)} - 2;
    if (int32_t lsot = StreamRead(stream, 2); lsot != 10) Refuse("Lsot " + std::to_string(lsot) + ", not 10");
    int32_t tile = StreamRead(stream, 2);
    uint32_t psot = static_cast<uint32_t>(StreamRead(stream, 4));
    StreamReadByte(stream);  // TPsot
    StreamReadByte(stream);  // TNsot
    const CodingParameters& cp = *reader.coding_params;
    if (tile >= cp.tiles_wide * cp.tiles_high)
        Refuse("tile " + std::to_string(tile) + " of " + std::to_string(cp.tiles_wide * cp.tiles_high));
    if (psot == 0) {
        // The last tile-part of the codestream, running to EOC.
        reader.tile_part_end = LastEocOffset(stream);
    } else {
        if (psot < MIN_TILE_PART_LENGTH) Refuse("tile-part length " + std::to_string(psot));
        reader.tile_part_end = sot_position + psot;
    }
    reader.current_tile = tile;
    reader.state = READER_TILE_PART_HEADER;
    reader.tiles_begun = true;
    reader.first_tile_part = !reader.tile_seen[tile];
    TakePpmForTilePart(reader);
    // The tile starts from the main header's parameters at its first
    // tile-part; later tile-parts keep what its first header set.
    if (!reader.tile_seen[tile]) {
        CopyDefaults(reader, reader.coding_params->tile_parameters[tile]);
        reader.tile_seen[tile] = 1;
        ++reader.parsed->tiles_seen;
    }
    ++reader.parsed->tile_parts;
    ++reader.header_number;  // below 2^31: every tile-part takes 14 bytes or more
}

void ReadSod(ByteStream& stream, CodestreamReader& reader)
{
    int64_t here = StreamTell(stream);
    if (reader.tile_part_end < here) Refuse("a tile-part header longer than its tile-part");
    int64_t length = std::min<int64_t>(reader.tile_part_end - here, std::max(StreamBytesLeft(stream), 0));
    // The data stays in the codestream; the decoder joins a tile's parts.
    if (length > 0 || reader.parsed->tiles[reader.current_tile].parts.empty())
        reader.parsed->tiles[reader.current_tile].parts.push_back(TilePartData{StreamCurrent(stream), length});
    StreamSkip(stream, static_cast<int32_t>(length));
    reader.state = READER_EXPECT_SOT;
}

// Checks what every tile's headers gave it and fills what the standard
// derives: the tile decoders then see complete, valid parameters.
void FinishTileParameters(CodestreamReader& reader)
{
    CodingParameters& cp = *reader.coding_params;
    cp.volumes = reader.default_record.volumes;
    const DecodeWindow& window = reader.request->window;
    for (size_t t = 0; t < cp.tile_parameters.size(); ++t) {
        TileParameters& params = cp.tile_parameters[t];
        if (!reader.tile_seen[t]) CopyDefaults(reader, params);
        const HeaderRecord& tile_record = reader.tile_records[t];
        const HeaderRecord& main_record = reader.default_record;
        // Named only when refused: the texts are built on the way out.
        auto tile = [t] { return "tile " + std::to_string(t); };
        if (!(tile_record.has_cod || main_record.has_cod)) TriggerEscape(Reason::DAMAGED, "no COD for " + tile());
        if (!(tile_record.has_qcd || main_record.has_qcd)) TriggerEscape(Reason::DAMAGED, "no QCD for " + tile());
        for (const TileComponentParameters& component : params.components) {
            if (window.reduce >= component.num_resolutions)
                RefuseWindow("reduce " + std::to_string(window.reduce) + " leaves nothing of a tile-component of " +
                             std::to_string(component.num_resolutions) + " resolution levels");
        }
        // A tile's own POC segments replace the main header's (which the
        // coding parameters hold once for all tiles).
        params.volumes = tile_record.volumes;
        for (TileComponentParameters& component : params.components) {
            int32_t bands = 3 * component.num_resolutions - 2;
            auto which = [&] { return tile() + " component " + std::to_string(&component - params.components.data()); };
            if (component.quant_style == 1) {
                // Scalar derived (ISO/IEC 15444-1 E.1.1.1): every band's
                // exponent follows from the LL step, one less per level up.
                for (int32_t b = 1; b < bands; ++b) {
                    int32_t r = (b - 1) / 3 + 1;
                    component.step_sizes[b].exponent = component.step_sizes[0].exponent - (r - 1);
                    component.step_sizes[b].mantissa = component.step_sizes[0].mantissa;
                    if (component.step_sizes[b].exponent < 0)
                        TriggerEscape(Reason::DAMAGED, "a derived step size below 1 for " + which());
                }
            } else if (component.num_step_sizes < bands) {
                TriggerEscape(Reason::DAMAGED, std::to_string(component.num_step_sizes) + " step sizes for the " +
                                                   std::to_string(bands) + " bands of " + which());
            }
        }
    }
}

void ReadEoc(ByteStream&, CodestreamReader& reader)
{
    FinishTileParameters(reader);
    reader.state = READER_DONE;
}

// The first COM segment of Latin-1 text (Rcom 1), its printable characters.
void ReadCom(ByteStream& stream, CodestreamReader& reader)
{
    const int32_t segment_end = ReadSegmentLength(stream, 2);
    std::string& comment = reader.parsed->comment;
    if (comment.empty() && segment_end - StreamTell(stream) >= 2 && StreamRead(stream, 2) == 1) {
        while (StreamTell(stream) < segment_end && comment.size() < MAX_COMMENT) {
            const int32_t c = StreamReadByte(stream);
            comment.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
        }
    }
    EndSegment(stream, segment_end);
}

// states is a bit mask of the reader states that admit the code; handler starts with the cursor
// just after it.
struct MarkerEntry {
    int32_t code;
    int32_t states;
    void (*handler)(ByteStream& stream, CodestreamReader& reader);
};

constexpr int32_t HEADERS = READER_MAIN_HEADER | READER_TILE_PART_HEADER;

constexpr MarkerEntry MARKER_TABLE[] = {
    {MARKER_SOC, READER_EXPECT_SOC, ReadSoc},
    {MARKER_SOT, READER_MAIN_HEADER | READER_EXPECT_SOT, ReadSot},
    {MARKER_SOD, READER_TILE_PART_HEADER, ReadSod},
    {MARKER_EOC, READER_EXPECT_SOT, ReadEoc},
    {MARKER_SIZ, READER_EXPECT_SIZ, ReadSiz},
    {MARKER_COD, HEADERS, ReadCod},
    {MARKER_COC, HEADERS, ReadCoc},
    {MARKER_RGN, HEADERS, ReadRgn},
    {MARKER_QCD, HEADERS, ReadQcd},
    {MARKER_QCC, HEADERS, ReadQcc},
    {MARKER_POC, HEADERS, ReadPoc},
    {MARKER_TLM, READER_MAIN_HEADER, SkipSegment},
    {MARKER_PLM, READER_MAIN_HEADER, SkipSegment},
    {MARKER_PLT, READER_TILE_PART_HEADER, SkipSegment},
    {MARKER_PPM, READER_MAIN_HEADER, ReadPpm},
    {MARKER_PPT, READER_TILE_PART_HEADER, ReadPpt},
    {MARKER_SOP, 0, nullptr},
    {MARKER_CRG, READER_MAIN_HEADER, SkipSegment},
    {MARKER_COM, HEADERS, ReadCom},
};

// Any other code in a header: markers FF30 to FF3F stand alone; the others
// carry a segment, skipped by its length.
void SkipUnknown(ByteStream& stream, CodestreamReader& reader, int32_t code)
{
    if (code >= MARKER_NO_SEGMENT_FIRST && code <= MARKER_NO_SEGMENT_LAST) return;
    SkipSegment(stream, reader);
}

void ResetReader(CodestreamReader& reader, Image& image, CodingParameters& coding_params, ParsedCodestream& parsed,
                 const ParseRequest& request)
{
    reader.image = &image;
    reader.coding_params = &coding_params;
    reader.parsed = &parsed;
    reader.request = &request;
    reader.code = 0;
    reader.code_at = 0;
    reader.in_handler = false;
    reader.state = READER_EXPECT_SOC;
    reader.tiles_begun = false;
    reader.first_tile_part = false;
    reader.current_tile = 0;
    reader.tile_part_end = 0;
    reader.default_params = TileParameters{};
    reader.default_record = HeaderRecord{};
    reader.tile_records.clear();
    reader.tile_seen.clear();
    reader.header_number = 1;
    reader.coc_in_header.clear();
    reader.qcc_in_header.clear();
    reader.ppm = PackedMainHeaders{};
    reader.next_ppt = -1;
}

const MarkerEntry* FindEntry(int32_t code)
{
    for (const MarkerEntry& candidate : MARKER_TABLE) {
        if (candidate.code == code) return &candidate;
    }
    return nullptr;
}

// The count of every accepted marker, before its handler runs.
void CountMarker(ParsedCodestream& parsed, int32_t code)
{
    for (MarkerTally& m : parsed.markers) {
        if (m.code == code) {
            ++m.count;
            return;
        }
    }
    parsed.markers.push_back({code, 1});
}

// What a handled segment adds to the records' counts.
void CountSegment(ParsedCodestream& parsed, int32_t code, int32_t state)
{
    if (code == MARKER_RGN) ++parsed.roi_segments;
    const bool style = code == MARKER_COD || code == MARKER_COC || code == MARKER_QCD || code == MARKER_QCC ||
                       code == MARKER_RGN || code == MARKER_POC;
    if (style && state == READER_TILE_PART_HEADER) ++parsed.tile_header_styles;
}

// The marker loop: it returns when the reader is done or the table refuses
// a code; a refusal inside a handler ends it through the escape.
void WalkMarkers(ByteStream& stream, CodestreamReader& reader)
{
    for (;;) {
        reader.in_handler = false;
        reader.code_at = StreamTell(stream);
        int32_t code = StreamRead(stream, 2);
        reader.code = code;
        if ((code >> 8) != 0xFF) return;
        const MarkerEntry* entry = FindEntry(code);
        // Other codes are accepted in the headers.
        int32_t states = entry != nullptr ? entry->states : HEADERS;
        if ((states & reader.state) == 0) return;
        int32_t state = reader.state;
        CountMarker(*reader.parsed, code);
        if (code == MARKER_EOC) {
            reader.parsed->eoc_read = true;
            reader.parsed->eoc_at = reader.code_at;
        }
        reader.in_handler = true;
        if (entry == nullptr) SkipUnknown(stream, reader, code);
        else if (entry->handler != nullptr) entry->handler(stream, reader);
        reader.in_handler = false;
        CountSegment(*reader.parsed, code, state);
        if (reader.state == READER_DONE) return;
    }
}

// Why the walk ended before EOC, in the words of the reader's rules: the
// refusal's own text where it gave one, else what the reader was doing.
void ExplainStop(const CodestreamReader& reader, bool escaped, EscapeSignal& refusal)
{
    std::string at = " at byte " + std::to_string(reader.code_at);
    std::string name = MarkerName(reader.code);
    bool segment = reader.in_handler && reader.code != MARKER_EOC;
    if (escaped && !reader.in_handler) {
        // Only reading the next marker's code escapes outside a handler.
        refusal = EscapeSignal{Reason::DAMAGED, "the codestream ends before EOC" + at};
        return;
    }
    if (escaped && !refusal.text.empty()) {
        // A damaged field found below the handler says where it sits.
        if (segment && refusal.reason != Reason::UNSUPPORTED) refusal.text += " (" + name + " segment" + at + ")";
        return;
    }
    refusal.reason = Reason::DAMAGED;
    if (reader.in_handler) {
        refusal.text = "invalid " + name + " segment" + at;
    } else if ((reader.code >> 8) != 0xFF) {
        refusal.text = "no marker (0x" + Hex16(reader.code) + ")" + at;
    } else if (reader.state == READER_EXPECT_SOC) {
        refusal.text = "no SOC marker" + at;
    } else if (reader.state == READER_EXPECT_SIZ) {
        refusal.text = "SIZ does not follow SOC" + at;
    } else if (reader.state == READER_MAIN_HEADER) {
        refusal.text = name + " in the main header" + at;
    } else if (reader.state == READER_EXPECT_SOT) {
        refusal.text = name + " where SOT or EOC belongs" + at;
    } else {
        refusal.text = name + " inside a tile-part header" + at;
    }
}

// A reading that a salvaging decode finishes as if EOC came where it
// stopped: one cut short or damaged after the main header, and not at EOC.
bool Salvageable(const CodestreamReader& reader, const EscapeSignal& refusal)
{
    if (!reader.request->window.salvage || !reader.tiles_begun) return false;
    if (refusal.reason != Reason::DAMAGED) return false;
    return !(reader.in_handler && reader.code == MARKER_EOC);
}

// Ends a salvaged reading: the tile whose first tile-part header was cut off
// loses what that header set (its parameters become the main header's, and
// it has no data), then the tiles' parameters are completed as at EOC. The
// position where the reading stopped (at least 1), or 0 with the refusal.
int32_t Salvage(CodestreamContext& codestream)
{
    ByteStream& stream = codestream.stream;
    CodestreamReader& reader = codestream.reader;
    ParsedCodestream& parsed = *reader.parsed;
    const std::string walk_stop = codestream.refusal.text;
    if (reader.state == READER_TILE_PART_HEADER && reader.first_tile_part) {
        const size_t t = static_cast<size_t>(reader.current_tile);
        CopyDefaults(reader, reader.coding_params->tile_parameters[t]);
        reader.tile_records[t] = HeaderRecord{};
        parsed.tiles[t] = TileData{};
    }
    codestream.refusal = EscapeSignal{Reason::NONE, {}};
    bool finished = RunArmed(
        [&] {
            reader.in_handler = true;
            reader.code = MARKER_EOC;
            ReadEoc(stream, reader);
        },
        codestream.refusal);
    if (!finished || reader.state != READER_DONE) {
        ExplainStop(reader, !finished, codestream.refusal);
        return 0;
    }
    parsed.cut = walk_stop;
    return std::max(StreamTell(stream), 1);
}

}  // namespace

// The state alone decides: in a tile-part header this is the current tile's entry, otherwise the
// defaults that CopyDefaults later hands to the tiles. It relies on ReadSot having checked
// current_tile.
TileParameters& TargetParams(CodestreamReader& reader)
{
    if (reader.state == READER_TILE_PART_HEADER) return reader.coding_params->tile_parameters[reader.current_tile];
    return reader.default_params;
}

// Picks by the same rule as TargetParams, so a segment's values and the record that it was present
// go to the same header.
HeaderRecord& TargetRecord(CodestreamReader& reader)
{
    if (reader.state == READER_TILE_PART_HEADER) return reader.tile_records[reader.current_tile];
    return reader.default_record;
}

// Leaves the cursor after the length field and returns the position where the segment ends, for
// EndSegment. A field at byte 100 that holds 12 gives 112, with 10 bytes of content. The result
// never lies beyond the buffer.
int32_t ReadSegmentLength(ByteStream& stream, int32_t minimum)
{
    int32_t start = StreamTell(stream);
    int32_t length = StreamRead(stream, 2);
    if (length < minimum) Refuse("length " + std::to_string(length) + " below " + std::to_string(minimum));
    if (length - 2 > StreamBytesLeft(stream)) Refuse("length " + std::to_string(length) + " runs past the end");
    return start + length;
}

// Reading too far is refused, while an unread rest is stepped over, which is also how SkipSegment
// passes a whole segment.
void EndSegment(ByteStream& stream, int32_t segment_end)
{
    if (StreamTell(stream) > segment_end) Refuse("fields run past the segment's length");
    StreamSeek(stream, segment_end);
}

// The text only has to name the fault; ExplainStop adds the segment and its position.
void Refuse(std::string text) { TriggerEscape(Reason::DAMAGED, std::move(text)); }

void Unsupported(CodestreamReader& reader, const std::string& text)
{
    std::vector<std::string>& listed = reader.parsed->unsupported;
    if (std::find(listed.begin(), listed.end(), text) == listed.end()) listed.push_back(text);
}

int32_t ParseCodestream(CodestreamContext& codestream, const uint8_t* buffer, int32_t length,
                        const ParseRequest& request, Image& image, CodingParameters& coding_params,
                        ParsedCodestream& parsed)
{
    ByteStream& stream = codestream.stream;
    CodestreamReader& reader = codestream.reader;
    parsed = ParsedCodestream{};
    ResetReader(reader, image, coding_params, parsed, request);
    codestream.refusal = EscapeSignal{Reason::NONE, {}};
    bool walked = RunArmed(
        [&] {
            // The reader only loads through the cursor.
            StreamOpen(stream, const_cast<uint8_t*>(buffer), length);
            WalkMarkers(stream, reader);
        },
        codestream.refusal);
    int32_t end = 0;
    if (reader.state == READER_DONE) {
        end = StreamTell(stream);
    } else {
        ExplainStop(reader, !walked, codestream.refusal);
        if (Salvageable(reader, codestream.refusal)) end = Salvage(codestream);
    }
    // What only the reading needs goes; the records stay.
    reader.tile_records.clear();
    reader.tile_records.shrink_to_fit();
    reader.tile_seen.clear();
    reader.tile_seen.shrink_to_fit();
    reader.ppm = PackedMainHeaders{};
    reader.default_params.components.clear();
    return end;
}

}  // namespace korvax
