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
#include "codestream/escape.h"
#include "codestream/markers.h"
#include "tile/pipeline.h"
#include "tile/tree.h"

namespace korvax {
namespace {

constexpr char COMMENT_TEXT[] = "Creator: Z2000 codec";

struct CodestreamWriter {
    Image* image = nullptr;
    CodingParameters* coding_params = nullptr;
    int32_t current_tile = 0;
    int32_t sot_position = 0;
};

CodestreamWriter writer;

const TileParameters& CurrentTile() { return writer.coding_params->tile_parameters[writer.current_tile]; }

// A marker segment with a length field: the code, a placeholder for the length,
// the fields written by body(), then the length (which counts itself and the
// fields, not the marker).
template <typename Body>
void WriteSegment(int32_t marker, Body&& body)
{
    StreamWrite(static_cast<uint32_t>(marker), 2);
    int32_t length_position = StreamTell();
    StreamSkip(2);
    body();
    int32_t length = StreamTell() - length_position;
    StreamSeek(length_position);
    StreamWrite(static_cast<uint32_t>(length), 2);
    StreamSeek(length_position + length);
}

int32_t ComponentIndexBytes() { return writer.image->num_components <= 256 ? 1 : 2; }

void WriteSiz()
{
    const Image& image = *writer.image;
    const CodingParameters& cp = *writer.coding_params;
    WriteSegment(MARKER_SIZ, [&] {
        StreamWrite(0, 2);  // Rsiz: Part 1 capabilities only
        StreamWrite(static_cast<uint32_t>(image.x1), 4);
        StreamWrite(static_cast<uint32_t>(image.y1), 4);
        StreamWrite(static_cast<uint32_t>(image.x0), 4);
        StreamWrite(static_cast<uint32_t>(image.y0), 4);
        StreamWrite(static_cast<uint32_t>(cp.tile_width), 4);
        StreamWrite(static_cast<uint32_t>(cp.tile_height), 4);
        StreamWrite(static_cast<uint32_t>(cp.grid_x0), 4);
        StreamWrite(static_cast<uint32_t>(cp.grid_y0), 4);
        StreamWrite(static_cast<uint32_t>(image.num_components), 2);
        for (const ImageComponent& component : image.components) {
            StreamWrite(static_cast<uint32_t>(component.precision - 1 + 128 * component.is_signed), 1);
            StreamWrite(static_cast<uint32_t>(component.dx), 1);
            StreamWrite(static_cast<uint32_t>(component.dy), 1);
        }
    });
}

void WriteCom()
{
    WriteSegment(MARKER_COM, [] {
        StreamWrite(0, 2);  // Rcom: binary
        for (int32_t i = 0; COMMENT_TEXT[i] != '\0'; ++i) StreamWriteByte(COMMENT_TEXT[i]);
    });
}

void WriteCodingStyleParams(const TileComponentParameters& component)
{
    StreamWrite(static_cast<uint32_t>(component.num_resolutions - 1), 1);
    StreamWrite(static_cast<uint32_t>(component.cblk_width_exp - 2), 1);
    StreamWrite(static_cast<uint32_t>(component.cblk_height_exp - 2), 1);
    StreamWrite(static_cast<uint32_t>(component.cblk_style), 1);
    StreamWrite(static_cast<uint32_t>(component.transform), 1);
    if (component.coding_style & CODING_STYLE_PRECINCTS) {
        for (int32_t r = 0; r < component.num_resolutions; ++r) {
            StreamWrite(static_cast<uint32_t>(component.precinct_width_exp[r] +
                                              16 * component.precinct_height_exp[r]),
                        1);
        }
    }
}

void WriteQuantParams(const TileComponentParameters& component)
{
    StreamWrite(static_cast<uint32_t>(component.quant_style + 32 * component.guard_bits), 1);
    int32_t entries = component.quant_style == 1 ? 1 : 3 * component.num_resolutions - 2;
    for (int32_t b = 0; b < entries; ++b) {
        const StepSize& step = component.step_sizes[b];
        if (component.quant_style == 0) StreamWrite(static_cast<uint32_t>(step.exponent * 8), 1);
        else StreamWrite(static_cast<uint32_t>(step.exponent * 2048 + step.mantissa), 2);
    }
}

void WriteCod()
{
    const TileParameters& tile = CurrentTile();
    WriteSegment(MARKER_COD, [&] {
        StreamWrite(static_cast<uint32_t>(tile.coding_style), 1);
        StreamWrite(static_cast<uint32_t>(tile.progression), 1);
        StreamWrite(static_cast<uint32_t>(tile.num_layers), 2);
        StreamWrite(static_cast<uint32_t>(tile.use_mct), 1);
        WriteCodingStyleParams(tile.components[0]);
    });
}

void WriteCoc(int32_t c)
{
    const TileComponentParameters& component = CurrentTile().components[c];
    WriteSegment(MARKER_COC, [&] {
        StreamWrite(static_cast<uint32_t>(c), ComponentIndexBytes());
        StreamWrite(static_cast<uint32_t>(component.coding_style), 1);
        WriteCodingStyleParams(component);
    });
}

void WriteQcd()
{
    WriteSegment(MARKER_QCD, [] { WriteQuantParams(CurrentTile().components[0]); });
}

void WriteQcc(int32_t c)
{
    WriteSegment(MARKER_QCC, [&] {
        StreamWrite(static_cast<uint32_t>(c), ComponentIndexBytes());
        WriteQuantParams(CurrentTile().components[c]);
    });
}

void WriteSot()
{
    writer.sot_position = StreamTell();
    StreamWrite(static_cast<uint32_t>(MARKER_SOT), 2);
    StreamWrite(10, 2);  // Lsot
    StreamWrite(static_cast<uint32_t>(writer.current_tile), 2);
    StreamSkip(4);  // Psot, filled in once the tile's data is written
    StreamWrite(0, 1);  // TPsot
    StreamWrite(1, 1);  // TNsot: every tile is one tile-part
}

// SOD, the tile's packet data, and the Psot fix-up of the tile-part.
void WriteSod()
{
    StreamWrite(static_cast<uint32_t>(MARKER_SOD), 2);
    TileParameters& tile = writer.coding_params->tile_parameters[writer.current_tile];
    // The budgets become the room left for the tile's packets.
    for (int32_t l = 0; l < tile.num_layers; ++l) tile.layer_budgets[l] -= StreamTell();
    BuildTileStructures(*writer.image, *writer.coding_params);
    // Two bytes stay free for EOC.
    int32_t data_bytes = EncodeTile(writer.current_tile, StreamCurrent(), StreamBytesLeft() - 2);
    int32_t after_sod = StreamTell();
    int32_t psot = after_sod + data_bytes - writer.sot_position;
    StreamSeek(writer.sot_position + 6);
    StreamWrite(static_cast<uint32_t>(psot), 4);
    StreamSeek(writer.sot_position + psot);
}

}  // namespace

int32_t EncodeCodestream(Image& image, CodingParameters& coding_params, uint8_t* buffer,
                         int32_t capacity)
{
    int32_t length = 0;
    bool completed = RunArmed([&] {
        StreamOpen(buffer, capacity);
        writer.image = &image;
        writer.coding_params = &coding_params;
        writer.current_tile = 0;
        StreamWrite(static_cast<uint32_t>(MARKER_SOC), 2);
        WriteSiz();
        WriteCod();
        WriteQcd();
        WriteCom();
        int32_t tiles = coding_params.tiles_wide * coding_params.tiles_high;
        for (int32_t t = 0; t < tiles; ++t) {
            writer.current_tile = t;
            WriteSot();
            WriteCod();
            WriteQcd();
            for (int32_t c = 1; c < image.num_components; ++c) {
                WriteCoc(c);
                WriteQcc(c);
            }
            WriteSod();
        }
        StreamWrite(static_cast<uint32_t>(MARKER_EOC), 2);
        length = StreamTell();
    });
    return completed ? length : 0;
}

}  // namespace korvax
