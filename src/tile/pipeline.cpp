// One tile from image samples to packet data and back: DC level shift,
// component and wavelet transforms, block coding, rate allocation, packets;
// and the inverse chain with clamping.
//
// Image planes are addressed relative to their component's origin, so the
// tile-component (x, y) is image sample (y - ComponentY0) * ComponentWidth +
// (x - ComponentX0). Where a tile-component covers its whole component, its
// plane is the image plane and import and export work in place.
#include "tile/pipeline.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "common/escape.h"
#include "common/limits.h"
#include "common/params.h"
#include "common/threads.h"
#include "rate/rate.h"
#include "tier1/blocks.h"
#include "tier2/packets.h"
#include "tile/pass_skipping.h"
#include "tile/tier1_workers.h"
#include "tile/tree.h"
#include "transforms/dwt.h"
#include "transforms/mct.h"

namespace korvax {
namespace {

// Process-wide, as the count is a diagnostic over every codec context; one
// relaxed increment per tile costs nothing beside the tile's decode.
std::atomic<uint64_t> tiles_reconstructed{0};

// The irreversible path carries 13 fractional bits from import to export.
constexpr int32_t FIXED_POINT_BITS = 13;

// Gives the tile its planes for one call and takes them back on every way
// out, the error escape included.
struct PlaneGuard {
    CodedTile& tile;
    explicit PlaneGuard(CodedTile& t) : tile(t) {}
    ~PlaneGuard() { ReleaseTilePlanes(tile); }
    PlaneGuard(const PlaneGuard&) = delete;
    PlaneGuard& operator=(const PlaneGuard&) = delete;
};

// Where a tile-component and its image plane meet: the whole tile-component
// when the plane is the image's, else the part inside the decode's window.
struct PlaneWindow {
    int32_t* first = nullptr;  // image sample of the common rectangle's first sample
    size_t stride = 0;         // samples per image row
    size_t tile_offset = 0;    // the same sample in the tile-component plane
    size_t tile_stride = 0;    // samples per tile-component row
    int32_t width = 0;
    int32_t height = 0;
};

// Checks that a tile-component's records fit together and where it meets
// its image plane (whose samples must be there unless `planes` is false: the
// packets alone need none). For a whole-image decode (and every encode) the
// tile-component must lie inside the plane.
PlaneWindow ComponentWindow(Image& image, const TileComponent& tc, int32_t c, const TileComponentParameters& tcp,
                            const DecodeWindow& decode_window, bool planes = true)
{
    ImageComponent& ic = image.components[c];
    if (ic.precision < 1 || ic.precision > PLANE_MAX_PRECISION)
        TriggerEscape(Reason::DAMAGED, "a component precision outside 1 to 31 bits");
    if (tcp.transform != 0 && tcp.transform != 1)
        TriggerEscape(Reason::DAMAGED, "a wavelet other than 5/3 and 9/7");  // the reader refuses others
    if (tc.num_resolutions < 1 || tc.num_resolutions > MAX_RESOLUTIONS)
        TriggerEscape(Reason::DAMAGED, "a tile-component of no resolution level or of more than 33");
    const Rect64 plane = WindowPlane(image, c, decode_window);
    if (tc.x1 < tc.x0 || tc.y1 < tc.y0 || (planes && static_cast<int64_t>(ic.samples.size()) < plane.Area()))
        TriggerEscape(Reason::DAMAGED, "an image plane smaller than its window");
    Rect64 common{tc.x0, tc.y0, tc.x1, tc.y1};
    if (IsWholeImage(decode_window)) {
        if (tc.x0 < plane.x0 || tc.y0 < plane.y0 || tc.x1 > plane.x1 || tc.y1 > plane.y1)
            TriggerEscape(Reason::DAMAGED, "a tile-component outside its image plane");
    } else {
        common = {std::max(common.x0, plane.x0), std::max(common.y0, plane.y0), std::min(common.x1, plane.x1),
                  std::min(common.y1, plane.y1)};
    }
    PlaneWindow window;
    window.stride = static_cast<size_t>(plane.Width());
    window.tile_stride = static_cast<size_t>(tc.x1 - tc.x0);
    window.width = static_cast<int32_t>(common.Width());
    window.height = static_cast<int32_t>(common.Height());
    if (window.width > 0 && window.height > 0) {
        window.first = ic.samples.data() + (common.y0 - plane.y0) * window.stride + (common.x0 - plane.x0);
        window.tile_offset = static_cast<size_t>((common.y0 - tc.y0) * (tc.x1 - tc.x0) + (common.x0 - tc.x0));
    }
    return window;
}

// Checks that tile t's records fit its image planes before a sample is
// touched; nothing of the tile coder changes, so tiles decoded side by side
// may check theirs at once.
void CheckTile(const TileCoder& coder, int32_t tile_index, bool planes = true)
{
    if (coder.image == nullptr || coder.coding_params == nullptr)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a tile coder without an image or coding parameters");
    if (tile_index < 0 || tile_index >= static_cast<int32_t>(coder.coding_params->tile_parameters.size()))
        TriggerEscape(Reason::DAMAGED, "a tile index outside the tile parameters");
    const CodedTile& tile = TreeTile(coder, tile_index);
    const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(tile_index)];
    const size_t n = tile.components.size();
    if (static_cast<int32_t>(n) != tile.num_components || n != coder.image->components.size() ||
        n > params.components.size())
        TriggerEscape(Reason::DAMAGED, "a tile whose components differ from the image");
    for (size_t c = 0; c < n; ++c)
        ComponentWindow(*coder.image, tile.components[c], static_cast<int32_t>(c), params.components[c], coder.window,
                        planes);
}

// Makes tile_index the current tile of the tile coder (whose samples are in
// the image planes unless `planes` is false).
TileCoder& SelectTile(TileCoder& coder, int32_t tile_index, bool planes = true)
{
    CheckTile(coder, tile_index, planes);
    coder.current_tile_index = tile_index;
    coder.current_tile = &TreeTile(coder, tile_index);
    coder.current_tile_params = &coder.coding_params->tile_parameters[tile_index];
    return coder;
}

// v - shift, scaled to the irreversible path's fixed point; unsigned
// arithmetic because a wrapped value is what the transforms get either way.
template <int32_t FRACTION>
void ImportRow(const int32_t* src, int32_t* dst, int32_t n, int32_t shift)
{
    for (int32_t i = 0; i < n; ++i)
        dst[i] = static_cast<int32_t>((static_cast<uint32_t>(src[i]) - static_cast<uint32_t>(shift))
                                      << FRACTION);
}

// Back to integers (to the nearest on the irreversible path), clamped to the centred range [-2^(P-1), 2^(P-1) - 1],
// then shifted: the clamp before the shift keeps every step within 32 bits.
template <int32_t FRACTION>
void ExportRow(const int32_t* src, int32_t* dst, int32_t n, int32_t shift, int32_t low,
               int32_t high)
{
    for (int32_t i = 0; i < n; ++i) {
        // Fixed-point values round to the nearest integer (halves up): a
        // plain shift would floor every sample, half a level too dark on
        // average. (x >> f) + bit f - 1 of x cannot overflow.
        int32_t v = src[i];
        if constexpr (FRACTION > 0) v = (v >> FRACTION) + ((v >> (FRACTION - 1)) & 1);
        v = v < low ? low : v;
        v = v > high ? high : v;
        dst[i] = v + shift;
    }
}

// Rows of the window, in strips spread over the pool's workers; pieces of
// one long row when the window is whole rows of both planes.
template <typename RowOp>
void ForEachRow(const PlaneWindow& window, int32_t* plane, WorkerPool* pool, RowOp&& op)
{
    if (window.width == 0 || window.height == 0) return;
    const int64_t area = static_cast<int64_t>(window.width) * window.height;
    const size_t width = static_cast<size_t>(window.width);
    plane += window.tile_offset;
    if (window.stride == width && window.tile_stride == width && area <= INT32_MAX) {
        SpreadWork(pool, area, 1, [&](int32_t, int32_t, int64_t begin, int64_t end) {
            op(window.first + begin, plane + begin, static_cast<int32_t>(end - begin));
        });
        return;
    }
    SpreadWork(pool, window.height, window.width, [&](int32_t, int32_t, int64_t begin, int64_t end) {
        for (int64_t y = begin; y < end; ++y)
            op(window.first + y * window.stride, plane + y * window.tile_stride, window.width);
    });
}

int32_t LevelShift(const ImageComponent& ic) { return ic.is_signed ? 0 : 1 << (ic.precision - 1); }

void ImportComponent(Image& image, TileComponent& tc, int32_t c, const TileComponentParameters& tcp,
                     const DecodeWindow& decode_window, WorkerPool* pool)
{
    const PlaneWindow window = ComponentWindow(image, tc, c, tcp, decode_window);
    const int32_t shift = LevelShift(image.components[c]);
    ForEachRow(window, tc.samples, pool, [&](int32_t* image_row, int32_t* plane_row, int32_t n) {
        if (tcp.transform == 0)
            ImportRow<FIXED_POINT_BITS>(image_row, plane_row, n, shift);
        else
            ImportRow<0>(image_row, plane_row, n, shift);
    });
}

void ExportComponent(Image& image, TileComponent& tc, int32_t c, const TileComponentParameters& tcp,
                     const DecodeWindow& decode_window, WorkerPool* pool)
{
    const PlaneWindow window = ComponentWindow(image, tc, c, tcp, decode_window);
    const int32_t shift = LevelShift(image.components[c]);
    const int32_t half = static_cast<int32_t>(int64_t{1} << (image.components[c].precision - 1));
    ForEachRow(window, tc.samples, pool, [&](int32_t* image_row, int32_t* plane_row, int32_t n) {
        if (tcp.transform == 0)
            ExportRow<FIXED_POINT_BITS>(plane_row, image_row, n, shift, -half, half - 1);
        else
            ExportRow<0>(plane_row, image_row, n, shift, -half, half - 1);
    });
}

// Up to this precision the import of components 0 to 2 runs fused with the
// forward ICT (beyond it a level-shifted sample need not fit 13 fractional
// bits in 32).
constexpr int32_t FUSED_IMPORT_MAX_PRECISION = 16;

// The import of components 0 to 2 and the forward ICT in one pass, when all
// three take the irreversible path; how many components it imported (3 or
// none).
int32_t ImportIctComponents(Image& image, CodedTile& tile, const TileParameters& params,
                            const DecodeWindow& decode_window, WorkerPool* pool)
{
    if (tile.num_components < 3) return 0;
    SampleImport sources[3];
    int32_t precision = 0;
    for (int32_t c = 0; c < 3; ++c) {
        const ImageComponent& ic = image.components[c];
        if (params.components[c].transform != 0 || ic.precision > FUSED_IMPORT_MAX_PRECISION) return 0;
        const PlaneWindow window = ComponentWindow(image, tile.components[c], c, params.components[c], decode_window);
        sources[c] = SampleImport{window.first, window.stride, LevelShift(ic)};
        precision = ic.precision > precision ? ic.precision : precision;
    }
    ForwardIctImport(tile, sources, precision, pool);
    return 3;
}

// The inverse ICT and the export of components 0 to 2 in one pass, when all
// three take the irreversible path; how many components it exported (3 or
// none). A decode of part of the image exports into the tile-component
// planes themselves and copies the window from there, so that its samples
// are exactly those of the whole decode.
int32_t ExportIctComponents(Image& image, CodedTile& tile, const TileParameters& params,
                            const DecodeWindow& decode_window, WorkerPool* pool)
{
    if (tile.num_components < 3) return 0;
    const bool whole = IsWholeImage(decode_window);
    SampleExport targets[3];
    int32_t precision = 0;
    for (int32_t c = 0; c < 3; ++c) {
        if (params.components[c].transform != 0) return 0;
        const ImageComponent& ic = image.components[c];
        TileComponent& tc = tile.components[c];
        const PlaneWindow window = ComponentWindow(image, tc, c, params.components[c], decode_window);
        const int32_t half = static_cast<int32_t>(int64_t{1} << (ic.precision - 1));
        targets[c] = whole ? SampleExport{window.first, window.stride, -half, half - 1, LevelShift(ic)}
                           : SampleExport{tc.samples, window.tile_stride, -half, half - 1, LevelShift(ic)};
        precision = ic.precision > precision ? ic.precision : precision;
    }
    InverseIctExport(tile, targets, precision, pool);
    if (!whole) {
        for (int32_t c = 0; c < 3; ++c) {
            const PlaneWindow window = ComponentWindow(image, tile.components[c], c, params.components[c], decode_window);
            ForEachRow(window, tile.components[c].samples, pool, [](int32_t* image_row, int32_t* plane_row, int32_t n) {
                std::memcpy(image_row, plane_row, static_cast<size_t>(n) * sizeof(int32_t));
            });
        }
    }
    return 3;
}

// Whether a decode that asked for it (DecodeWindow::defer_export) leaves
// the tile's export to ExportPixelRows: when the tile-components are the
// image planes themselves (one tile, the whole image), of one size and one
// unsigned precision of at most 16 bits, one or three of them, and a
// component transform takes all three the same way.
bool DefersExport(const Image& image, const CodedTile& tile, const TileParameters& params,
                  const DecodeWindow& window)
{
    if (!window.defer_export || !IsWholeImage(window)) return false;
    const int32_t n = tile.num_components;
    if ((n != 1 && n != 3) || (params.use_mct && n != 3)) return false;
    const TileComponent& first = tile.components[0];
    for (int32_t c = 0; c < n; ++c) {
        const TileComponent& tc = tile.components[c];
        const ImageComponent& ic = image.components[c];
        if (tc.samples == nullptr || tc.samples != ic.samples.data()) return false;
        if (tc.x1 - tc.x0 != first.x1 - first.x0 || tc.y1 - tc.y0 != first.y1 - first.y0) return false;
        if (static_cast<int64_t>(ic.samples.size()) != int64_t{tc.x1 - tc.x0} * (tc.y1 - tc.y0)) return false;
        if (ic.is_signed || ic.precision > 16 || ic.precision != image.components[0].precision) return false;
        if (params.use_mct && params.components[c].transform != params.components[0].transform) return false;
    }
    return true;
}

using WaveletTransform = void (*)(const DwtTeam&, int32_t*, int32_t, int32_t, int32_t, int32_t, int32_t);

// Up to this many samples in each (8 MiB planes, about what one core's
// caches keep near), a tile's components are transformed side by side, each
// whole on one worker; larger ones one after another, each pass in strips
// on all of them. Passes in strips hand every cache line from the workers
// of the row pass to those of the column pass, and back at the next level:
// for a 1024 x 768 photo, that traffic took longer on 8 workers than the
// whole transform did on one (12 ms against 11), while its three
// components side by side took 5 ms.
constexpr int64_t COMPONENT_JOB_SAMPLES = int64_t{1} << 21;

// The 5/3 on reversible components, the 9/7 on the others, over each
// tile-component's decomposition levels: on the lane's pool, or without one
// in the lane's thread with its own scratch.
// high_bands (decoding, or null): per component, where its 9/7 plane's
// high-pass bands may hold other values than zero (HighBandsOf), or
// nothing known.
void TransformComponents(TileCoder& coder, const TileLane& lane, CodedTile& tile, const TileParameters& params,
                         WaveletTransform reversible, WaveletTransform irreversible,
                         const HighBandsWritten* high_bands = nullptr)
{
    WorkerPool* pool = lane.pool;
    auto transform = [&](DwtTeam team, int32_t c) {
        TileComponent& tc = tile.components[c];
        team.inverse97_in_double = coder.image->components[c].precision > FLOAT_97_MAX_PRECISION;
        const bool known =
            high_bands != nullptr && !high_bands[c].level_begin.empty() && params.components[c].transform != 1;
        const WaveletTransform wavelet = params.components[c].transform == 1 ? reversible : irreversible;
        if (known) InverseDwt97(team, tc.samples, tc.x0, tc.y0, tc.x1, tc.y1, tc.num_resolutions - 1, high_bands[c]);
        else wavelet(team, tc.samples, tc.x0, tc.y0, tc.x1, tc.y1, tc.num_resolutions - 1);
    };
    if (pool == nullptr) {
        for (int32_t c = 0; c < tile.num_components; ++c) transform(DwtTeam{nullptr, lane.scratch}, c);
        return;
    }
    coder.helper_scratch.resize(static_cast<size_t>(PoolHelpers(*pool)));
    int64_t largest = 0;
    for (const TileComponent& tc : tile.components)
        largest = std::max(largest, int64_t{tc.x1 - tc.x0} * (tc.y1 - tc.y0));
    if (tile.num_components < 2 || largest > COMPONENT_JOB_SAMPLES) {
        const DwtTeam team{pool, lane.scratch, coder.helper_scratch.data()};
        for (int32_t c = 0; c < tile.num_components; ++c) transform(team, c);
        return;
    }
    // Side by side: a failure (an escape, or no memory for a scratch) is
    // carried out of its job, and the one of the first component rethrown,
    // as one thread would meet it first.
    std::exception_ptr failures[MAX_SPREAD_JOBS];
    SpreadWork(pool, tile.num_components, largest, [&](int32_t worker, int32_t job, int64_t begin, int64_t end) {
        DwtScratch& scratch = worker == 0 ? *lane.scratch : coder.helper_scratch[static_cast<size_t>(worker - 1)];
        try {
            for (int64_t c = begin; c < end; ++c) transform(DwtTeam{nullptr, &scratch}, static_cast<int32_t>(c));
        } catch (...) {
            failures[job] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Puts back the tile-components' bounds and resolution counts that a
// reduced decode changes, on every way out.
struct TileBoundsGuard {
    struct Saved {
        int32_t x0, y0, x1, y1, num_resolutions;
    };
    CodedTile& tile;
    std::vector<Saved> saved;
    explicit TileBoundsGuard(CodedTile& t) : tile(t)
    {
        for (const TileComponent& tc : tile.components) saved.push_back({tc.x0, tc.y0, tc.x1, tc.y1, tc.num_resolutions});
    }
    ~TileBoundsGuard()
    {
        for (size_t c = 0; c < saved.size() && c < tile.components.size(); ++c) {
            TileComponent& tc = tile.components[c];
            tc.x0 = saved[c].x0;
            tc.y0 = saved[c].y0;
            tc.x1 = saved[c].x1;
            tc.y1 = saved[c].y1;
            tc.num_resolutions = saved[c].num_resolutions;
        }
    }
    TileBoundsGuard(const TileBoundsGuard&) = delete;
    TileBoundsGuard& operator=(const TileBoundsGuard&) = delete;
};

// The resolution of a tile-component that a decode with `reduce` keeps as
// its highest; the reader refuses a reduce the tile does not have.
const Resolution& KeptResolution(const TileComponent& tc, int32_t reduce)
{
    const int32_t kept = tc.num_resolutions - 1 - reduce;
    if (reduce < 0 || kept < 0 || kept >= static_cast<int32_t>(tc.resolutions.size()))
        TriggerEscape(Reason::INVALID_ARGUMENT, "a reduce the tile-component does not have");
    return tc.resolutions[static_cast<size_t>(kept)];
}

Rect64 Intersection(const Rect64& a, const Rect64& b)
{
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

template <typename Record>
Rect64 BoundsOf(const Record& record)
{
    return {record.x0, record.y0, record.x1, record.y1};
}

bool Meets(const Rect64& a, const Rect64& b) { return Intersection(a, b).Area() > 0; }

// Whether any component of the tile, at the kept resolution, meets its
// plane of the window.
bool TileReachesWindow(const Image& image, const CodedTile& tile, const DecodeWindow& window)
{
    for (int32_t c = 0; c < tile.num_components; ++c) {
        const TileComponent& tc = tile.components[static_cast<size_t>(c)];
        if (Meets(BoundsOf(KeptResolution(tc, window.reduce)), WindowPlane(image, c, window))) return true;
    }
    return false;
}

// The samples of the next lower resolution and of the bands of resolution
// `area` lies in that its inverse transform reads: each output sample reads
// inputs at most `reach` positions away in either direction (the 9/7's four
// lifting steps 4, the 5/3's two steps 2; the symmetric extension at the
// edges folds inside that span). Low-pass input i sits at 2i, high-pass input
// i at 2i + 1; the span returned covers both.
Rect64 InputsOf(const Rect64& area, int64_t reach)
{
    if (area.Area() == 0) return {};
    auto low = [&](int64_t a) { return (a - reach - 1) >> 1; };
    auto high = [&](int64_t b) { return ((b + reach) >> 1) + 1; };
    return {low(area.x0), low(area.y0), high(area.x1), high(area.y1)};
}

void LeaveOutBlock(CodeBlock& block)
{
    block.decoder.num_segments = 0;
    block.decoder.data_length = 0;
}

// A decode of a window or a lower resolution: every code-block that cannot
// reach the window through the inverse wavelet transform, and every one of
// a discarded resolution, is left without data, so it decodes as zeros at
// no cost. What reaches the window is then exactly what a whole decode
// gives there.
void LeaveOutBlocks(CodedTile& tile, const TileParameters& params, const Image& image, const DecodeWindow& window)
{
    for (int32_t c = 0; c < tile.num_components; ++c) {
        TileComponent& tc = tile.components[static_cast<size_t>(c)];
        const int32_t kept = tc.num_resolutions - 1 - window.reduce;
        Rect64 area = Intersection(BoundsOf(KeptResolution(tc, window.reduce)), WindowPlane(image, c, window));
        const int64_t reach = params.components[static_cast<size_t>(c)].transform == 0 ? 4 : 2;
        for (int32_t r = tc.num_resolutions - 1; r >= 0; --r) {
            Resolution& res = tc.resolutions[static_cast<size_t>(r)];
            // The bands of resolution r hold the inputs of its samples in
            // area; the lower resolution's samples are the low-pass ones.
            Rect64 needed;
            if (r <= kept) {
                needed = r == 0 ? area : InputsOf(area, reach);
                area = needed;
            }
            for (int32_t b = 0; b < res.num_bands && b < 3; ++b) {
                for (Precinct& precinct : res.bands[b].precincts) {
                    for (CodeBlock& block : precinct.code_blocks) {
                        if (!Meets(BoundsOf(block), needed)) LeaveOutBlock(block);
                    }
                }
            }
        }
    }
}

// Makes each tile-component its kept resolution: the samples of that
// resolution's region, which the code-block drivers placed in the plane's
// top-left corner, move to the plane's start with their own row length, and
// the bounds and levels become the resolution's, so that the inverse
// transforms rebuild that resolution only.
void ReduceTile(CodedTile& tile, int32_t reduce)
{
    for (TileComponent& tc : tile.components) {
        const Resolution& res = KeptResolution(tc, reduce);
        const int32_t kept = tc.num_resolutions - 1 - reduce;
        const size_t width = static_cast<size_t>(res.x1 - res.x0);
        const size_t height = static_cast<size_t>(res.y1 - res.y0);
        const size_t stride = static_cast<size_t>(tc.x1 - tc.x0);
        if (width > stride || tc.samples == nullptr)
            TriggerEscape(Reason::DAMAGED, "a resolution wider than its tile-component plane");
        for (size_t y = 1; y < height; ++y)
            std::memmove(tc.samples + y * width, tc.samples + y * stride, width * sizeof(int32_t));
        tc.x0 = res.x0;
        tc.y0 = res.y0;
        tc.x1 = res.x1;
        tc.y1 = res.y1;
        tc.num_resolutions = kept + 1;
    }
}

}  // namespace

namespace {

// A tile whose code-blocks were coded from rows (tile/stripe_encoder.h):
// its rate allocation and packets.
int32_t EncodeCodedTile(TileCoder& tile_coder, int32_t tile_index, uint8_t* output, int32_t capacity)
{
    TileCoder& coder = SelectTile(tile_coder, tile_index, false);
    CodedTile& tile = *coder.current_tile;
    const TileParameters& params = *coder.current_tile_params;
    AllocateCodedBlocks(coder, tile, params, output, capacity);
    const int32_t written = EncodeTilePackets(coder.bits, *coder.image, *coder.coding_params, tile_index, tile,
                                              params.num_layers, output, capacity, &coder.packet_lengths);
    if (written == PACKETS_DO_NOT_FIT) TriggerEscape(Reason::BUDGET, "packet data runs past the output's end");
    return written;
}

}  // namespace

int32_t EncodeTile(TileCoder& tile_coder, int32_t tile_index, uint8_t* output, int32_t capacity)
{
    if (tile_coder.rows != nullptr) return EncodeCodedTile(tile_coder, tile_index, output, capacity);
    TileCoder& coder = SelectTile(tile_coder, tile_index);
    CodedTile& tile = *coder.current_tile;
    const TileParameters& params = *coder.current_tile_params;
    PlaneGuard planes(tile);
    AcquireTilePlanes(coder, tile);

    WorkerPool* pool = WorkersPool(coder.workers);
    const int32_t imported = params.use_mct ? ImportIctComponents(*coder.image, tile, params, coder.window, pool) : 0;
    for (int32_t c = imported; c < tile.num_components; ++c)
        ImportComponent(*coder.image, tile.components[c], c, params.components[c], coder.window, pool);
    if (params.use_mct && imported == 0) ForwardComponentTransform(tile, params.components[0].transform, pool);
    TransformComponents(coder, TileLane{pool, &coder.tier1, &coder.scratch, &coder.planes}, tile, params, ForwardDwt53,
                        ForwardDwt97);
    EncodeBlocksAndAllocate(coder, tile, params, output, capacity);
    const int32_t written = EncodeTilePackets(coder.bits, *coder.image, *coder.coding_params, tile_index, tile,
                                              params.num_layers, output, capacity, &coder.packet_lengths);
    if (written == PACKETS_DO_NOT_FIT) TriggerEscape(Reason::BUDGET, "packet data runs past the output's end");
    return written;
}

TilePackets ReadTilePackets(TileCoder& coder, const uint8_t* input, int32_t length, int32_t tile_index,
                            const PacketSource& source)
{
    // The packets touch no sample: the planes may come later (a decode in
    // stripes has planes of one stripe).
    CheckTile(coder, tile_index, false);
    CodedTile& tile = TreeTile(coder, tile_index);
    const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(tile_index)];
    const DecodeWindow& window = coder.window;
    TilePackets packets;
    if (!IsWholeImage(window) && !TileReachesWindow(*coder.image, tile, window)) return packets;
    packets.reached = true;
    // Packets read before the data ran out (or before a packet was refused)
    // stay in the code-blocks: the tile is reconstructed from them, and only
    // then does the escape go on to the reader's armed point.
    PacketSource limited = source;
    if (window.max_layers > 0) limited.layer_limit = window.max_layers;
    limited.packets_read = &packets.packets_read;
    packets.complete = RunArmed(
        [&] {
            packets.consumed = DecodeTilePackets(coder.bits, coder.arena, input, length, *coder.image,
                                                 *coder.coding_params, tile_index, tile, limited);
        },
        packets.refusal);
    if (limited.layer_limit < params.num_layers) DropLayersAboveLimit(tile);
    if (!IsWholeImage(window)) LeaveOutBlocks(tile, params, *coder.image, window);
    return packets;
}

// For the inverse 9/7, per tile-component: where on its plane the decoded
// blocks with coding passes lie in each level's high-pass bands
// (InverseDwt97), from the blocks as the decoding listed and placed them.
// Every other block left its place as it was: zero in a fresh plane.
// Nothing (no levels) for a plane that held samples before, or the 5/3.
std::vector<HighBandsWritten> HighBandsOf(const CodedTile& tile, const TileParameters& params,
                                          const std::vector<TileBlock>& blocks)
{
    std::vector<HighBandsWritten> written(static_cast<size_t>(tile.num_components));
    auto known = [&](int32_t c) {
        return tile.components[c].samples_zero && params.components[c].transform != 1 &&
               tile.components[c].num_resolutions > 1;
    };
    auto wanted = [&](const TileBlock& listed) {
        return known(listed.component) && listed.band->orientation != 0 &&
               !WithoutPasses(*listed.block, params.components[listed.component]);
    };
    // The blocks come coarsest level first: counted by level, then placed.
    for (int32_t c = 0; c < tile.num_components; ++c) {
        if (!known(c)) continue;
        written[static_cast<size_t>(c)].level_begin.assign(static_cast<size_t>(tile.components[c].num_resolutions), 0);
    }
    for (const TileBlock& listed : blocks) {
        if (!wanted(listed)) continue;
        ++written[static_cast<size_t>(listed.component)].level_begin[static_cast<size_t>(listed.level) + 1];
    }
    for (HighBandsWritten& component : written) {
        for (size_t i = 1; i < component.level_begin.size(); ++i)
            component.level_begin[i] += component.level_begin[i - 1];
        if (!component.level_begin.empty()) component.rects.resize(component.level_begin.back());
    }
    std::vector<std::vector<size_t>> next(written.size());
    for (size_t c = 0; c < written.size(); ++c) next[c] = written[c].level_begin;
    for (const TileBlock& listed : blocks) {
        if (!wanted(listed)) continue;
        const ptrdiff_t at = listed.origin - tile.components[listed.component].samples;
        const int32_t x = static_cast<int32_t>(at % listed.stride), y = static_cast<int32_t>(at / listed.stride);
        const CodeBlock& block = *listed.block;
        const size_t c = static_cast<size_t>(listed.component);
        written[c].rects[next[c][static_cast<size_t>(listed.level)]++] =
            PlaneRect{x, y, x + (block.x1 - block.x0), y + (block.y1 - block.y0)};
    }
    return written;
}

uint64_t TilesReconstructed() { return tiles_reconstructed.load(std::memory_order_relaxed); }

void ReconstructTile(TileCoder& coder, int32_t tile_index, const TileLane& lane)
{
    CheckTile(coder, tile_index);
    tiles_reconstructed.fetch_add(1, std::memory_order_relaxed);
    CodedTile& tile = TreeTile(coder, tile_index);
    const TileParameters& params = coder.coding_params->tile_parameters[static_cast<size_t>(tile_index)];
    const DecodeWindow& window = coder.window;
    TileBoundsGuard bounds(tile);
    PlaneGuard planes(tile);
    AcquireTilePlanes(coder, tile, *lane.planes);
    if (lane.pool != nullptr) {
        DecodeBlocksOnWorkers(coder, tile, params);
    } else {
        ListTileBlocks(tile, params, lane.tier1->blocks);
        for (const TileBlock& listed : lane.tier1->blocks) DecodeTileBlock(*lane.tier1, listed, params);
    }
    // Where the 9/7 planes stayed zero (a reduced tile moves its samples
    // first, and goes without).
    const std::vector<TileBlock>& listed = lane.pool != nullptr ? coder.tier1.blocks : lane.tier1->blocks;
    const std::vector<HighBandsWritten> high_bands =
        window.reduce == 0 ? HighBandsOf(tile, params, listed)
                           : std::vector<HighBandsWritten>(static_cast<size_t>(tile.num_components));
    if (window.reduce > 0) ReduceTile(tile, window.reduce);
    TransformComponents(coder, lane, tile, params, InverseDwt53, InverseDwt97, high_bands.data());
    // Only a tile whose planes are the image's defers its export: a tile
    // decoded side by side with others never does, and leaves the flag
    // untouched (false) for its neighbours to read.
    const bool deferred = DefersExport(*coder.image, tile, params, window);
    if (coder.image->export_deferred != deferred) coder.image->export_deferred = deferred;
    if (!deferred) ExportTileSamples(*coder.image, tile, params, window, lane.pool);
}

void ExportTileSamples(Image& image, CodedTile& tile, const TileParameters& params, const DecodeWindow& window,
                       WorkerPool* pool)
{
    const int32_t exported = params.use_mct ? ExportIctComponents(image, tile, params, window, pool) : 0;
    if (params.use_mct && exported == 0) InverseComponentTransform(tile, params.components[0].transform, pool);
    for (int32_t c = exported; c < tile.num_components; ++c)
        ExportComponent(image, tile.components[c], c, params.components[c], window, pool);
}

void ClearTileFromImage(TileCoder& coder, int32_t tile_index)
{
    CheckTile(coder, tile_index);
    const CodedTile& tile = TreeTile(coder, tile_index);
    Image& image = *coder.image;
    for (int32_t c = 0; c < tile.num_components; ++c) {
        const TileComponent& tc = tile.components[static_cast<size_t>(c)];
        const Rect64 plane = WindowPlane(image, c, coder.window);
        const Rect64 area = Intersection(BoundsOf(KeptResolution(tc, coder.window.reduce)), plane);
        if (area.Area() <= 0) continue;
        SamplePlane& samples = image.components[static_cast<size_t>(c)].samples;
        if (static_cast<int64_t>(samples.size()) < plane.Area())
            TriggerEscape(Reason::DAMAGED, "an image plane smaller than its window");
        for (int64_t y = area.y0; y < area.y1; ++y)
            std::fill_n(samples.data() + (y - plane.y0) * plane.Width() + (area.x0 - plane.x0), area.Width(), 0);
    }
}

int32_t DecodeTile(TileCoder& coder, const uint8_t* input, int32_t length, int32_t tile_index,
                   const PacketSource& source)
{
    const TilePackets packets = ReadTilePackets(coder, input, length, tile_index, source);
    if (!packets.reached) return 0;
    PopulateWaitingPlanes(coder);
    ReconstructTile(coder, tile_index,
                    TileLane{WorkersPool(coder.workers), &coder.tier1, &coder.scratch, &coder.planes});
    if (!packets.complete && !SalvageTile(coder, tile_index, packets)) TriggerEscape(packets.refusal);
    return packets.consumed;
}

bool SalvageTile(TileCoder& coder, int32_t tile_index, const TilePackets& packets)
{
    // Only faults of the data: a feature refused or a limit passed ends the
    // decode as it would any other.
    if (!coder.window.salvage || packets.refusal.reason != Reason::DAMAGED) return false;
    SalvagedTile salvaged;
    salvaged.tile = tile_index;
    salvaged.packets_read = packets.packets_read;
    salvaged.packets = CountTilePackets(*coder.image, *coder.coding_params, tile_index);
    salvaged.refusal = packets.refusal;
    coder.salvaged.push_back(std::move(salvaged));
    return true;
}

}  // namespace korvax
