// The codestream writer: SOC, SIZ, the main header's COD and QCD, COM, then per
// tile one tile-part (SOT, COD, QCD, COC and QCC of every further component,
// SOD, the tile's packets) and EOC.
//
// ISO/IEC 15444-1 requires COD and QCD in the main header; they are the same
// segments as the first tile-part's. The tile-part headers keep carrying all of
// the tile's coding and quantisation parameters, as files written by earlier
// versions did, so readers of those files see the same tile-parts.
#include "codestream/writer.h"

#include "codestream/byte_stream.h"
#include "codestream/context.h"
#include "common/escape.h"
#include "codestream/markers.h"
#include "tile/pipeline.h"

namespace korvax {
namespace {

constexpr char COMMENT_TEXT[] = "Creator: Z2000 codec";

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

// SOD, the tile's packet data, and the Psot fix-up of the tile-part.
void WriteSod(ByteStream& stream, CodestreamWriter& writer)
{
    StreamWrite(stream, static_cast<uint32_t>(MARKER_SOD), 2);
    TileParameters& tile = writer.coding_params->tile_parameters[writer.current_tile];
    // The budgets become the room left for the tile's packets.
    for (int32_t l = 0; l < tile.num_layers; ++l) tile.layer_budgets[l] -= StreamTell(stream);
    TileCoder& tile_coder = *writer.tile_coder;
    BuildTileStructures(tile_coder, *writer.image, *writer.coding_params);
    // Two bytes stay free for EOC.
    int32_t data_bytes = EncodeTile(tile_coder, writer.current_tile, StreamCurrent(stream), StreamBytesLeft(stream) - 2);
    int32_t after_sod = StreamTell(stream);
    int32_t psot = after_sod + data_bytes - writer.sot_position;
    StreamSeek(stream, writer.sot_position + 6);
    StreamWrite(stream, static_cast<uint32_t>(psot), 4);
    StreamSeek(stream, writer.sot_position + psot);
}

}  // namespace

int32_t EncodeCodestream(CodestreamContext& codestream, Image& image, CodingParameters& coding_params,
                         uint8_t* buffer, int32_t capacity)
{
    ByteStream& stream = codestream.stream;
    CodestreamWriter& writer = codestream.writer;
    codestream.refusal = EscapeSignal{};
    int32_t length = 0;
    bool completed = RunArmed([&] {
        StreamOpen(stream, buffer, capacity);
        writer.tile_coder = &codestream.tile_coder;
        writer.image = &image;
        writer.coding_params = &coding_params;
        writer.current_tile = 0;
        StreamWrite(stream, static_cast<uint32_t>(MARKER_SOC), 2);
        WriteSiz(stream, writer);
        WriteCod(stream, writer);
        WriteQcd(stream, writer);
        WriteCom(stream);
        int32_t tiles = coding_params.tiles_wide * coding_params.tiles_high;
        for (int32_t t = 0; t < tiles; ++t) {
            writer.current_tile = t;
            WriteSot(stream, writer);
            WriteCod(stream, writer);
            WriteQcd(stream, writer);
            for (int32_t c = 1; c < image.num_components; ++c) {
                WriteCoc(stream, writer, c);
                WriteQcc(stream, writer, c);
            }
            WriteSod(stream, writer);
        }
        StreamWrite(stream, static_cast<uint32_t>(MARKER_EOC), 2);
        length = StreamTell(stream);
    }, codestream.refusal);
    return completed ? length : 0;
}

}  // namespace korvax
