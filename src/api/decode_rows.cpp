// DecodeRows: the reader's tile-row decode under the C++ interface.
#include "korvax/decode.h"

#include <exception>
#include <string>

#include "api/codec_state.h"
#include "api/container.h"
#include "codestream/decoder.h"
#include "common/workers.h"
#include "transforms/mct.h"

namespace korvax {
namespace {

const char* const STOPPED = "stopped by the row callback";

// The band of one tile row from the reader's planes (WindowPlane of rows)
// within the planes of the whole window.
RowBand BandOf(const Image& image, const DecodeWindow& window, const DecodeWindow& rows, int32_t tile_row)
{
    // Two windows meet here: the area and each plane describe the whole requested window and stay
    // the same from band to band, while first_row and rows place this tile row within it.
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
        // Null when the export was deferred: the planes then only feed ExportPixelRows, and the
        // callback gets its rows through band.pixels.
        part.samples = image.export_deferred ? nullptr : image.components[static_cast<size_t>(c)].samples.data();
        band.components.push_back(std::move(part));
    }
    return band;
}

// What ExportPixelRows makes the pixels of a decode that left its export
// (Image::export_deferred: one tile, the tile-components the planes) from.
PixelSource PixelSourceOf(const Image& image, const CodingParameters& cp)
{
    PixelSource source;
    // Without a tile or a component the source goes back as constructed, and the sink's
    // PixelSourceFits check decides on it.
    if (cp.tile_parameters.empty() || image.components.empty()) return source;
    const TileParameters& tile = cp.tile_parameters[0];
    const ImageComponent& first = image.components[0];
    source.channels = image.num_components;
    source.width = ComponentWidth(image, 0);
    source.precision = first.precision;
    if (tile.use_mct) source.transform = tile.components[0].transform == 0 ? PixelTransform::ICT : PixelTransform::RCT;
    for (int32_t c = 0; c < source.channels && c < 3; ++c) {
        source.planes[c] = image.components[static_cast<size_t>(c)].samples.data();
        // Transform 0 is taken as fixed point with 13 fraction bits, so 1.0 is stored as 8192;
        // other transforms are taken as whole numbers.
        source.fraction_bits[c] = tile.components[static_cast<size_t>(c)].transform == 0 ? 13 : 0;
    }
    return source;
}

}  // namespace

Outcome DecodeRows(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
                   const RowCallback& callback)
{
    DecodeWindow window;
    if (Outcome checked = WindowFromOptions(options, window); !checked.Ok()) return checked;
    // These two have to follow WindowFromOptions, which replaces the whole window.
    window.defer_export = options.pixel_rows;
    window.release_input = options.release_input;
    if (file_bytes.size() > static_cast<size_t>(INT32_MAX)) return Outcome{Reason::LIMIT, "file larger than 2 GiB"};
    CodestreamContext& codestream = codec.codestream;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    Outcome thrown;
    try {
        // A plain codestream, or a JP2 file's, is read where it lies (an
        // image larger than memory need not be held twice); a scrambled one
        // is made plain in a copy.
        std::vector<uint8_t> contents;
        const uint8_t* codestream_bytes = file_bytes.data();
        int32_t offset = 0;
        int32_t length = 0;
        const ContainerKind kind = FindCodestream(file_bytes, offset, length);
        if (kind == ContainerKind::NONE) return NoCodestream(file_bytes);
        if (kind == ContainerKind::SCRAMBLED) {
            contents.assign(file_bytes.begin(), file_bytes.end());
            // Finds the codestream again in the copy and descrambles it there, so codestream_bytes
            // has to move to the copy as well. contents must outlive the decode below.
            UnwrapCodestream(contents, offset, length);
            codestream_bytes = contents.data();
            window.release_input = false;  // the copy is the library's own
        }
        int32_t tile_row = 0;
        const TileRowSink sink = [&](const Image& decoded, const DecodeWindow& rows) {
            // params is still null when the sink is made. It is captured by reference, and the
            // reader has to fill it before the first band.
            const CodingParameters& cp = *params;
            tile_row = static_cast<int32_t>((WindowArea(decoded, rows).y0 - cp.grid_y0) / cp.tile_height);
            RowBand band = BandOf(decoded, window, rows, tile_row);
            if (decoded.export_deferred) {
                const PixelSource source = PixelSourceOf(decoded, cp);
                if (!PixelSourceFits(source))
                    TriggerEscape(Reason::INVALID_ARGUMENT, "pixel rows the decoded planes cannot give");
                const int32_t height = band.components[0].rows;
                WorkerPool* pool = WorkersPool(codestream.tile_coder.workers);
                band.pixels.channels = source.channels;
                band.pixels.sample_bytes = source.precision > 8 ? 2 : 1;
                // The source by value: the callback writes the band after this block.
                band.pixels.write = [source, height, pool](int32_t first, int32_t count, uint8_t* out) {
                    // Subtracting avoids the overflow that first + count could give: with 64 rows
                    // and first 60, a count of 5 exceeds the 4 left and is refused, while a count
                    // of 0 at first 64 passes.
                    if (first < 0 || count < 0 || count > height - first || out == nullptr) return false;
                    ExportPixelRows(source, first, count, out, pool);
                    return true;
                };
            }
            // A false from the callback ends the decode through an escape, the same route as a
            // refusal from the codec, and Refusal below turns it into the Outcome.
            if (!callback(band)) TriggerEscape(Reason::INVALID_ARGUMENT, STOPPED);
        };
        const int32_t end = DecodeCodestreamRows(codestream, codestream_bytes + offset, length, image, params, window, sink);
        if (end == 0 || !image) thrown = Refusal(codestream, Reason::DAMAGED, "the codestream ends before its EOC marker");
        else thrown = PartialOutcome(codestream);
    } catch (const std::bad_alloc&) {
        thrown = Outcome{Reason::LIMIT, "out of memory"};
    } catch (...) {
        // Catches what the callback throws, so its exceptions do not leave DecodeRows; a bad_alloc
        // from the callback lands in the handler above.
        thrown = Outcome{Reason::LIMIT, "the row callback failed"};
    }
    // Shared by success, refusal and exceptions, with the Outcome already built. The planes go
    // here, so a callback must not keep a band's samples or its pixels.write, which holds pointers
    // into them, for use after DecodeRows returns.
    if (image || params) ReleaseCodingState(codestream, image, params);
    return thrown;
}

}  // namespace korvax
