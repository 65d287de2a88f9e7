// DecodeRows: the reader's tile-row decode under the C++ interface.
#include "api/decode_rows.h"

#include <exception>
#include <string>

#include "api/codec_state.h"
#include "api/container.h"
#include "codestream/reader.h"

namespace korvax {
namespace {

const char* const STOPPED = "stopped by the row callback";

// The band of one tile row from the reader's planes (WindowPlane of rows)
// within the planes of the whole window.
RowBand BandOf(const Image& image, const DecodeWindow& window, const DecodeWindow& rows, int32_t tile_row)
{
    RowBand band;
    const Rect64 area = WindowArea(image, window);
    band.x0 = CeilShift(area.x0, window.reduce);
    band.y0 = CeilShift(area.y0, window.reduce);
    band.x1 = CeilShift(area.x1, window.reduce);
    band.y1 = CeilShift(area.y1, window.reduce);
    band.tile_row = tile_row;
    for (int32_t c = 0; c < image.num_components; ++c) {
        BandComponent part;
        part.plane = PlaneOf(image, c, window);
        const Rect64 lines = WindowPlane(image, c, rows);
        part.first_row = static_cast<int32_t>(lines.y0 - part.plane.y0);
        part.rows = static_cast<int32_t>(lines.Height());
        part.samples = image.components[static_cast<size_t>(c)].samples.data();
        band.components.push_back(std::move(part));
    }
    return band;
}

}  // namespace

Outcome DecodeRows(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
                   const RowCallback& callback)
{
    DecodeWindow window;
    if (Outcome checked = WindowFromOptions(options, window); !checked.Ok()) return checked;
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return Outcome{Reason::LIMIT, "file larger than 2 GiB"};
    CodestreamContext& codestream = codec.codestream;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    Outcome thrown;
    try {
        std::vector<uint8_t> contents(file_bytes.begin(), file_bytes.end());
        int32_t offset = 0;
        int32_t length = 0;
        if (UnwrapCodestream(contents, offset, length) == ContainerKind::NONE)
            return Outcome{Reason::NOT_JPEG2000, "no codestream, JP2 file or scrambled codestream"};
        int32_t tile_row = 0;
        const TileRowSink sink = [&](const Image& decoded, const DecodeWindow& rows) {
            const CodingParameters& cp = *params;
            tile_row = static_cast<int32_t>((WindowArea(decoded, rows).y0 - cp.grid_y0) / cp.tile_height);
            if (!callback(BandOf(decoded, window, rows, tile_row))) TriggerEscape(Reason::INVALID_ARGUMENT, STOPPED);
        };
        const int32_t end = DecodeCodestreamRows(codestream, contents.data() + offset, length, image, params, window, sink);
        if (end == 0 || !image) thrown = Refusal(codestream, Reason::DAMAGED, "the codestream ends before its EOC marker");
    } catch (const std::bad_alloc&) {
        thrown = Outcome{Reason::LIMIT, "out of memory"};
    } catch (...) {
        thrown = Outcome{Reason::LIMIT, "the row callback failed"};
    }
    if (image || params) ReleaseCodingState(codestream, image, params);
    return thrown;
}

}  // namespace korvax
