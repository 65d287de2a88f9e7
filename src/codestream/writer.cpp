// The codestream writer: SOC, SIZ, the main header's COD and QCD, COM, then per
// tile one tile-part (SOT, COD, QCD, COC and QCC of every further component,
// SOD, the tile's packets) and EOC.
//
// ISO/IEC 15444-1 requires COD and QCD in the main header; they are the same
// segments as the first tile-part's. The tile-part headers keep carrying all of
// the tile's coding and quantisation parameters, as files written by earlier
// versions did, so readers of those files see the same tile-parts.
#include "codestream/writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codestream/byte_stream.h"
#include "codestream/context.h"
#include "common/escape.h"
#include "common/int_math.h"
#include "codestream/markers.h"
#include "tile/pipeline.h"
#include "tile/stripe_encoder.h"

namespace korvax {
namespace {

constexpr char COMMENT_TEXT[] = "Creator: Z2000 codec";

// TLM entries: a 16-bit tile index and a 32-bit tile-part length each
// (Stlm ST = 2, SP = 1); a segment holds at most this many.
constexpr int32_t TLM_STYLE = 0x60;
constexpr int32_t TLM_ENTRY_BYTES = 6;
constexpr int32_t TLM_HEADER_BYTES = 6;  // marker, Ltlm, Ztlm, Stlm
constexpr int32_t TLM_ENTRIES_PER_SEGMENT = (65535 - 4) / TLM_ENTRY_BYTES;
// PLT lengths are written 7 bits a byte; the room reserved before the tile is
// coded assumes packets below 2^21 bytes (three bytes each).
constexpr int32_t PLT_RESERVED_BYTES_PER_PACKET = 3;
constexpr int32_t PLT_MAX_BODY = 65535 - 3;  // Lplt and Zplt take 3 of Lplt's 65535
constexpr size_t PLT_MAX_LENGTH = 65535;
constexpr int32_t PLT_MAX_SEGMENTS = 256;

const TileParameters& CurrentTile(const CodestreamWriter& writer) { return writer.coding_params->tile_parameters[writer.current_tile]; }

// A marker segment with a length field: the code, a placeholder for the length,
// the fields written by body(), then the length (which counts itself and the
// fields, not the marker).
template <typename Body>
void WriteSegment(ByteStream& stream, int32_t marker, Body&& body)
{
    StreamWrite(stream, static_cast<uint32_t>(marker), 2);
    int32_t length_position = StreamTell(stream);
    StreamSkip(stream, 2);
    body();
    int32_t length = StreamTell(stream) - length_position;
    StreamSeek(stream, length_position);
    StreamWrite(stream, static_cast<uint32_t>(length), 2);
    StreamSeek(stream, length_position + length);
}

int32_t ComponentIndexBytes(const CodestreamWriter& writer) { return writer.image->num_components <= 256 ? 1 : 2; }

void WriteSiz(ByteStream& stream, CodestreamWriter& writer)
{
    const Image& image = *writer.image;
    const CodingParameters& cp = *writer.coding_params;
    WriteSegment(stream, MARKER_SIZ, [&] {
        StreamWrite(stream, 0, 2);  // Rsiz: Part 1 capabilities only
        StreamWrite(stream, static_cast<uint32_t>(image.x1), 4);
        StreamWrite(stream, static_cast<uint32_t>(image.y1), 4);
        StreamWrite(stream, static_cast<uint32_t>(image.x0), 4);
        StreamWrite(stream, static_cast<uint32_t>(image.y0), 4);
        StreamWrite(stream, static_cast<uint32_t>(cp.tile_width), 4);
        StreamWrite(stream, static_cast<uint32_t>(cp.tile_height), 4);
        StreamWrite(stream, static_cast<uint32_t>(cp.grid_x0), 4);
        StreamWrite(stream, static_cast<uint32_t>(cp.grid_y0), 4);
        StreamWrite(stream, static_cast<uint32_t>(image.num_components), 2);
        for (const ImageComponent& component : image.components) {
            StreamWrite(stream, static_cast<uint32_t>(component.precision - 1 + 128 * component.is_signed), 1);
            StreamWrite(stream, static_cast<uint32_t>(component.dx), 1);
            StreamWrite(stream, static_cast<uint32_t>(component.dy), 1);
        }
    });
}

void WriteCom(ByteStream& stream)
{
    WriteSegment(stream, MARKER_COM, [&] {
        StreamWrite(stream, 0, 2);  // Rcom: binary
        for (int32_t i = 0; COMMENT_TEXT[i] != '\0'; ++i) StreamWriteByte(stream, COMMENT_TEXT[i]);
    });
}

void WriteCodingStyleParams(ByteStream& stream, const TileComponentParameters& component)
{
    StreamWrite(stream, static_cast<uint32_t>(component.num_resolutions - 1), 1);
    StreamWrite(stream, static_cast<uint32_t>(component.cblk_width_exp - 2), 1);
    StreamWrite(stream, static_cast<uint32_t>(component.cblk_height_exp - 2), 1);
    StreamWrite(stream, static_cast<uint32_t>(component.cblk_style), 1);
    StreamWrite(stream, static_cast<uint32_t>(component.transform), 1);
    if (component.coding_style & CODING_STYLE_PRECINCTS) {
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            StreamWrite(stream, static_cast<uint32_t>(component.precinct_width_exp[r] +
                                              16 * component.precinct_height_exp[r]),
                        1);
        }
    }
}

void WriteQuantParams(ByteStream& stream, const TileComponentParameters& component)
{
    StreamWrite(stream, static_cast<uint32_t>(component.quant_style + 32 * component.guard_bits), 1);
    int32_t entries = component.quant_style == 1 ? 1 : 3 * component.num_resolutions - 2;
    for (int32_t b = 0; b < entries; ++b) {
        const StepSize& step = component.step_sizes[b];
        if (component.quant_style == 0) StreamWrite(stream, static_cast<uint32_t>(step.exponent * 8), 1);
        else StreamWrite(stream, static_cast<uint32_t>(step.exponent * 2048 + step.mantissa), 2);
    }
}

void WriteCod(ByteStream& stream, CodestreamWriter& writer)
{
    const TileParameters& tile = CurrentTile(writer);
    WriteSegment(stream, MARKER_COD, [&] {
        StreamWrite(stream, static_cast<uint32_t>(tile.coding_style), 1);
        StreamWrite(stream, static_cast<uint32_t>(tile.progression), 1);
        StreamWrite(stream, static_cast<uint32_t>(tile.num_layers), 2);
        StreamWrite(stream, static_cast<uint32_t>(tile.use_mct), 1);
        WriteCodingStyleParams(stream, tile.components[0]);
    });
}

void WriteCoc(ByteStream& stream, CodestreamWriter& writer, int32_t c)
{
    const TileComponentParameters& component = CurrentTile(writer).components[c];
    WriteSegment(stream, MARKER_COC, [&] {
        StreamWrite(stream, static_cast<uint32_t>(c), ComponentIndexBytes(writer));
        StreamWrite(stream, static_cast<uint32_t>(component.coding_style), 1);
        WriteCodingStyleParams(stream, component);
    });
}

void WriteQcd(ByteStream& stream, CodestreamWriter& writer)
{
    WriteSegment(stream, MARKER_QCD, [&] { WriteQuantParams(stream, CurrentTile(writer).components[0]); });
}

void WriteQcc(ByteStream& stream, CodestreamWriter& writer, int32_t c)
{
    WriteSegment(stream, MARKER_QCC, [&] {
        StreamWrite(stream, static_cast<uint32_t>(c), ComponentIndexBytes(writer));
        WriteQuantParams(stream, CurrentTile(writer).components[c]);
    });
}

void WriteSot(ByteStream& stream, CodestreamWriter& writer)
{
    writer.sot_position = StreamTell(stream);
    StreamWrite(stream, static_cast<uint32_t>(MARKER_SOT), 2);
    StreamWrite(stream, 10, 2);  // Lsot
    StreamWrite(stream, static_cast<uint32_t>(writer.current_tile), 2);
    StreamSkip(stream, 4);  // Psot, filled in once the tile's data is written
    StreamWrite(stream, 0, 1);  // TPsot
    StreamWrite(stream, 1, 1);  // TNsot: every tile is one tile-part
}

// TLM segments with room for one entry per tile, filled in as the tiles
// are written.
void WriteTlm(ByteStream& stream, CodestreamWriter& writer)
{
    const int32_t tiles = writer.coding_params->tiles_wide * writer.coding_params->tiles_high;
    writer.tlm_position = StreamTell(stream);
    for (int32_t first = 0, z = 0; first < tiles; first += TLM_ENTRIES_PER_SEGMENT, ++z) {
        if (z > 255) TriggerEscape(Reason::LIMIT, "more tiles than 256 TLM segments index");
        const int32_t entries = MinInt(TLM_ENTRIES_PER_SEGMENT, tiles - first);
        WriteSegment(stream, MARKER_TLM, [&] {
            StreamWrite(stream, static_cast<uint32_t>(z), 1);
            StreamWrite(stream, TLM_STYLE, 1);
            StreamSkip(stream, entries * TLM_ENTRY_BYTES);
        });
    }
}

void FillTlmEntry(ByteStream& stream, const CodestreamWriter& writer, int32_t psot)
{
    const int32_t t = writer.current_tile;
    const int32_t segment = t / TLM_ENTRIES_PER_SEGMENT;
    const int32_t entry = writer.tlm_position +
                          segment * (TLM_HEADER_BYTES + TLM_ENTRIES_PER_SEGMENT * TLM_ENTRY_BYTES) +
                          TLM_HEADER_BYTES + (t % TLM_ENTRIES_PER_SEGMENT) * TLM_ENTRY_BYTES;
    const int32_t back = StreamTell(stream);
    StreamSeek(stream, entry);
    StreamWrite(stream, static_cast<uint32_t>(t), 2);
    StreamWrite(stream, static_cast<uint32_t>(psot), 4);
    StreamSeek(stream, back);
}

int32_t TilePackets(const CodedTile& tile, int32_t layers)
{
    const int64_t packets = PacketsPerLayer(tile) * layers;
    if (packets > INT32_MAX / 8) TriggerEscape(Reason::LIMIT, "too many packets for PLT segments");
    return static_cast<int32_t>(packets);
}

// The PLT segments of the packet lengths, as bytes.
std::vector<uint8_t> PltBytes(const std::vector<int32_t>& lengths)
{
    std::vector<uint8_t> bytes;
    size_t segment_start = 0;
    int32_t z = 0;
    auto open_segment = [&] {
        if (z >= PLT_MAX_SEGMENTS) TriggerEscape(Reason::LIMIT, "more packets than 256 PLT segments hold");
        segment_start = bytes.size();
        bytes.insert(bytes.end(), {0xFF, 0x58, 0, 0, static_cast<uint8_t>(z++)});
    };
    auto close_segment = [&] {
        const size_t length = bytes.size() - segment_start - 2;
        bytes[segment_start + 2] = static_cast<uint8_t>(length >> 8);
        bytes[segment_start + 3] = static_cast<uint8_t>(length);
    };
    open_segment();
    for (int32_t n : lengths) {
        uint8_t groups[5];
        int32_t count = 0;
        uint32_t v = static_cast<uint32_t>(n);
        do {
            groups[count++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        // Lplt counts itself, Zplt and the lengths so far.
        if (bytes.size() - segment_start - 2 + static_cast<size_t>(count) > PLT_MAX_LENGTH) {
            close_segment();
            open_segment();
        }
        for (int32_t i = count - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(groups[i] | (i > 0 ? 0x80 : 0)));
    }
    close_segment();
    return bytes;
}

int64_t TileArea(const CodestreamWriter& writer, int32_t t)
{
    const CodingParameters& cp = *writer.coding_params;
    const Image& image = *writer.image;
    const int64_t col = t % cp.tiles_wide, row = t / cp.tiles_wide;
    const int64_t x0 = std::max<int64_t>(image.x0, cp.grid_x0 + col * cp.tile_width);
    const int64_t y0 = std::max<int64_t>(image.y0, cp.grid_y0 + row * cp.tile_height);
    const int64_t x1 = std::min<int64_t>(image.x1, cp.grid_x0 + (col + 1) * cp.tile_width);
    const int64_t y1 = std::min<int64_t>(image.y1, cp.grid_y0 + (row + 1) * cp.tile_height);
    return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

int64_t TotalTileArea(const CodestreamWriter& writer)
{
    const int32_t tiles = writer.coding_params->tiles_wide * writer.coding_params->tiles_high;
    int64_t area = 0;
    for (int32_t t = 0; t < tiles; ++t) area += TileArea(writer, t);
    return area;
}

// The current tile's budgets from the whole file's: what is left of each
// target after the bytes written so far and the headers of the tiles still
// to come (taken as large as this one's), shared by area.
void ShareFileBudgets(ByteStream& stream, CodestreamWriter& writer, int32_t sod_position)
{
    const CodingParameters& cp = *writer.coding_params;
    TileParameters& tile = writer.coding_params->tile_parameters[writer.current_tile];
    const int32_t tiles = cp.tiles_wide * cp.tiles_high;
    const int64_t written = StreamTell(stream);
    const int64_t later_headers = int64_t{sod_position + 2 - writer.sot_position} * (tiles - 1 - writer.current_tile);
    // Exact in 64 bits (an image has fewer than 2^62 samples), and so in
    // double below 2^53.
    const double remaining_area = double(writer.remaining_area);
    const int64_t area = TileArea(writer, writer.current_tile);
    writer.remaining_area -= area;
    const double share = remaining_area > 0.0 ? double(area) / remaining_area : 1.0;
    const double last = double(cp.file_layer_budgets.back());
    const double left = last - double(written - writer.beyond_file_budgets) - double(later_headers);
    for (int32_t l = 0; l < tile.num_layers && l < static_cast<int32_t>(cp.file_layer_budgets.size()); ++l) {
        // One tile takes the targets as they are; several share each
        // layer in proportion to the last.
        const double target = tiles == 1 ? double(cp.file_layer_budgets[l])
                                         : double(written) + left * share * (double(cp.file_layer_budgets[l]) / last);
        tile.layer_budgets[l] = static_cast<int32_t>(std::clamp(target, 0.0, double(INT32_MAX)));
        writer.last_budget_target = tile.layer_budgets[l];
    }
}

// A growing output lends the tile coder its room for the tile's packets
// (two bytes more stay for EOC) while the tile is coded, and takes it back
// on every way out.
struct OutputRoomGuard {
    TileCoder& tile_coder;
    OutputRoomGuard(TileCoder& coder, ByteStream& stream) : tile_coder(coder)
    {
        if (stream.growing == nullptr) return;
        tile_coder.output_room.owner = &stream;
        tile_coder.output_room.reserve = [](void* owner, int64_t bytes) {
            ByteStream& s = *static_cast<ByteStream*>(owner);
            return StreamReserve(s, bytes + 2);
        };
    }
    ~OutputRoomGuard() { tile_coder.output_room = OutputRoom{}; }
    OutputRoomGuard(const OutputRoomGuard&) = delete;
    OutputRoomGuard& operator=(const OutputRoomGuard&) = delete;
};

// SOD, the tile's packet data, and the Psot fix-up of the tile-part. With
// PLT, the tile is coded after room for its segments, which then go before
// SOD once the packets' lengths are known.
void WriteSod(ByteStream& stream, CodestreamWriter& writer)
{
    const bool plt = writer.coding_params->write_plt;
    const int32_t sod_position = StreamTell(stream);
    StreamWrite(stream, static_cast<uint32_t>(MARKER_SOD), 2);
    TileParameters& tile = writer.coding_params->tile_parameters[writer.current_tile];
    if (!writer.coding_params->file_layer_budgets.empty()) ShareFileBudgets(stream, writer, sod_position);
    // The budgets become the room left for the tile's packets.
    for (int32_t l = 0; l < tile.num_layers; ++l) tile.layer_budgets[l] -= StreamTell(stream);
    TileCoder& tile_coder = *writer.tile_coder;
    if (tile_coder.rows != nullptr) {
        // From rows: the tiles of a row are coded together at its first
        // tile, and each then takes its rate allocation here.
        const int32_t wide = writer.coding_params->tiles_wide;
        const int32_t row_first = writer.current_tile - writer.current_tile % wide;
        if (writer.current_tile == row_first) {
            BuildTileStructures(tile_coder, *writer.image, *writer.coding_params, DecodeWindow{}, row_first, wide);
            EncodeTileRowFromRows(tile_coder, row_first, wide);
        }
    } else {
        // The tree of this tile alone: each tile's cost stays the same
        // however many tiles the image has.
        BuildTileStructures(tile_coder, *writer.image, *writer.coding_params, DecodeWindow{}, writer.current_tile, 1);
    }
    int32_t reserved = 0;
    if (plt) {
        const int32_t packets = TilePackets(TreeTile(tile_coder, writer.current_tile), tile.num_layers);
        reserved = packets * PLT_RESERVED_BYTES_PER_PACKET +
                   (packets * PLT_RESERVED_BYTES_PER_PACKET / PLT_MAX_BODY + 1) * 5;
        for (int32_t l = 0; l < tile.num_layers; ++l) tile.layer_budgets[l] -= reserved;
        if (StreamReserve(stream, int64_t{reserved} + 2) == nullptr)
            TriggerEscape(Reason::BUDGET, "no room for the PLT segments");
        StreamSkip(stream, reserved);
    }
    // Two bytes stay free for EOC.
    const OutputRoomGuard room(tile_coder, stream);
    int32_t data_bytes = EncodeTile(tile_coder, writer.current_tile, StreamCurrent(stream), StreamBytesLeft(stream) - 2);
    if (plt) {
        const std::vector<uint8_t> segments = PltBytes(tile_coder.packet_lengths);
        const int32_t size = static_cast<int32_t>(segments.size());
        // From the cursor (after the room reserved): the data, moved by what
        // the segments take beyond their room (or less: they may come out
        // smaller than it by more than the data, when most packets are
        // empty), and EOC.
        if (StreamReserve(stream, std::max<int64_t>(0, int64_t{data_bytes} + size - reserved) + 2) == nullptr)
            TriggerEscape(Reason::BUDGET, "no room for the PLT segments");
        // The data moves to just after PLT and SOD.
        uint8_t* data = StreamCurrent(stream);
        StreamSeek(stream, sod_position);
        uint8_t* sod = StreamCurrent(stream);
        std::memmove(sod + size + 2, data, static_cast<size_t>(data_bytes));
        for (uint8_t b : segments) StreamWriteByte(stream, b);
        StreamWrite(stream, static_cast<uint32_t>(MARKER_SOD), 2);
    }
    int32_t after_sod = StreamTell(stream);
    if (tile.num_layers > static_cast<int32_t>(writer.coding_params->file_layer_budgets.size()) &&
        !writer.coding_params->file_layer_budgets.empty())
        writer.beyond_file_budgets += std::max<int64_t>(0, int64_t{after_sod} + data_bytes - writer.last_budget_target);
    int32_t psot = after_sod + data_bytes - writer.sot_position;
    StreamSeek(stream, writer.sot_position + 6);
    StreamWrite(stream, static_cast<uint32_t>(psot), 4);
    if (writer.coding_params->write_tlm) FillTlmEntry(stream, writer, psot);
    StreamSeek(stream, writer.sot_position + psot);
}

}  // namespace

namespace {

// The codestream through a stream that open() opens.
template <typename Open>
int32_t WriteCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params, Open open)
{
    ByteStream& stream = codestream.stream;
    CodestreamWriter& writer = codestream.writer;
    codestream.refusal = EscapeSignal{Reason::NONE, {}};
    int32_t length = 0;
    bool completed = RunArmed([&] {
        open(stream);
        writer.tile_coder = &codestream.tile_coder;
        writer.image = &image;
        writer.coding_params = &coding_params;
        writer.current_tile = 0;
        writer.remaining_area = TotalTileArea(writer);
        writer.beyond_file_budgets = 0;
        writer.last_budget_target = 0;
        StreamWrite(stream, static_cast<uint32_t>(MARKER_SOC), 2);
        WriteSiz(stream, writer);
        WriteCod(stream, writer);
        WriteQcd(stream, writer);
        const bool compact = coding_params.main_header_only;
        for (int32_t c = 1; compact && c < image.num_components; ++c) {
            WriteCoc(stream, writer, c);
            WriteQcc(stream, writer, c);
        }
        WriteCom(stream);
        if (coding_params.write_tlm) WriteTlm(stream, writer);
        int32_t tiles = coding_params.tiles_wide * coding_params.tiles_high;
        for (int32_t t = 0; t < tiles; ++t) {
            writer.current_tile = t;
            WriteSot(stream, writer);
            if (!compact) WriteCod(stream, writer);
            if (!compact) WriteQcd(stream, writer);
            for (int32_t c = 1; !compact && c < image.num_components; ++c) {
                WriteCoc(stream, writer, c);
                WriteQcc(stream, writer, c);
            }
            WriteSod(stream, writer);
        }
        StreamWrite(stream, static_cast<uint32_t>(MARKER_EOC), 2);
        length = StreamTell(stream);
    }, codestream.refusal);
    stream.growing = nullptr;
    return completed ? length : 0;
}

}  // namespace

int32_t EncodeCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params,
                         uint8_t* buffer, int32_t capacity)
{
    return WriteCodestream(codestream, image, coding_params,
                           [&](ByteStream& stream) { StreamOpen(stream, buffer, capacity); });
}

int32_t EncodeCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params,
                         std::vector<uint8_t>& buffer, int32_t limit)
{
    return WriteCodestream(codestream, image, coding_params,
                           [&](ByteStream& stream) { StreamOpenGrowing(stream, buffer, limit); });
}

}  // namespace korvax
