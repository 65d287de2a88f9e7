// The code-block drivers: every block of a tile from the sample planes
// through the passes into its codeword, and back.
#include "tier1/blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/escape.h"
#include "common/int_math.h"
#include "common/norms.h"
#include "common/pass_segments.h"
#include "tier1/mq.h"
#include "tier1/passes.h"
#include "tier1/plane_sums.h"
#include "tier1/tables.h"

namespace korvax {
namespace {

// Styles that change the passes themselves or what happens between them;
// blocks with them take the styled path, the others the plain one.
constexpr int32_t PASS_STYLES = CBLK_STYLE_BYPASS | CBLK_STYLE_RESET | CBLK_STYLE_VERTICALLY_CAUSAL;
// The most bit-planes a decoded magnitude may span (values stay below 2^31).
constexpr int64_t MAX_DECODED_BITPLANES = 31;

constexpr int32_t TRANSFORM_REVERSIBLE = 1;
// CountTopPlanes reads every this-many-th row and column.
constexpr int32_t TOP_PLANE_SAMPLING = 4;

// Every block starts with the uniform context in state 46, the run-length
// context in state 3 and the zero-coding context of no significant
// neighbours in state 4, all with MPS 0 (Table D.7).
void SeedContexts(MqCoder& mq)
{
    MqResetContexts(mq);
    MqSetContextState(mq, CONTEXT_UNIFORM, 0, 46);
    MqSetContextState(mq, CONTEXT_RUN_LENGTH, 0, 3);
    MqSetContextState(mq, CONTEXT_ZERO_CODING_FIRST, 0, 4);
}

// The tile tree numbers the bands LL 0, HL 1, LH 2, HH 3; tier-1 exchanges
// HL and LH.
int32_t Tier1Orientation(int32_t band_orientation)
{
    if (band_orientation == 1) return 2;
    if (band_orientation == 2) return 1;
    return band_orientation;
}

struct BlockPlace {
    int32_t* origin;  // the block's first sample in the plane
    int32_t stride;
};

int32_t BlockWidth(const CodeBlock& block) { return block.x1 - block.x0; }
int32_t BlockHeight(const CodeBlock& block) { return block.y1 - block.y0; }

void RequireFits(const CodeBlock& block)
{
    const int64_t width = int64_t{block.x1} - block.x0;
    const int64_t height = int64_t{block.y1} - block.y0;
    if (!BlockFits(width, height))
        TriggerEscape(Reason::DAMAGED, "a code-block wider or higher than 1024 or of more than 4096 samples");
}

// The bit-plane of pass n of a block with planes bit-planes: a clean-up
// pass at the top one, then significance, refinement and clean-up passes at
// each plane below.
int32_t PassPlane(int32_t planes, int32_t n) { return n == 0 ? planes - 1 : planes - 2 - (n - 1) / 3; }

}  // namespace

void GiveEncodingRoom(DataArena& arena, CodeBlock& block, int32_t num_passes, int32_t num_layers)
{
    if (num_passes < 0 || num_passes > MAX_BLOCK_PASSES || num_layers < 0 || num_layers > MAX_BLOCK_LAYERS)
        TriggerEscape(Reason::LIMIT, "more coding passes or layers than a code-block records (100 each)");
    block.encoder.passes =
        num_passes > 0 ? ArenaAllocateRecords<CodingPass>(arena, static_cast<size_t>(num_passes)) : nullptr;
    block.encoder.layers = nullptr;
    block.encoder.layer_capacity = num_layers;
    if (num_layers > 0) {
        block.encoder.layers = ArenaAllocateRecords<CodeBlockLayer>(arena, static_cast<size_t>(num_layers));
        std::fill_n(block.encoder.layers, num_layers, CodeBlockLayer{});
    }
}

// Every byte up to the last pass's rate has been written: the rate is the
// flushed length, or one more when the flush left a final 0xFF uncounted.
void KeepCodingPasses(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, int32_t num_layers)
{
    GiveEncodingRoom(arena, block, block.encoder.num_passes, num_layers);
    if (block.encoder.num_passes > 0) std::copy_n(tier1.passes, block.encoder.num_passes, block.encoder.passes);
    block.data = nullptr;
    block.data_capacity = 0;
}

void KeepCodeword(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, int32_t num_layers)
{
    KeepCodeword(tier1, arena, arena, block, num_layers);
}

void KeepCodeword(const Tier1Context& tier1, DataArena& arena, DataArena& codewords, CodeBlock& block,
                  int32_t num_layers)
{
    const MqCoder& mq = tier1.mq;
    GiveEncodingRoom(arena, block, block.encoder.num_passes, num_layers);
    if (block.encoder.num_passes > 0) std::copy_n(tier1.passes, block.encoder.num_passes, block.encoder.passes);
    const int32_t length = block.encoder.num_passes > 0 ? block.encoder.passes[block.encoder.num_passes - 1].rate : 0;
    block.data = nullptr;
    block.data_capacity = 0;
    if (length > 0) {
        block.data = ArenaAllocate(codewords, static_cast<size_t>(length));
        std::memcpy(block.data, MqOutput(mq), static_cast<size_t>(length));
        block.data_capacity = length;
    }
}

namespace {

// EncodeLoadedBlock with code-block styles: segments terminated where the
// style says (every pass, or the bypass's boundaries, and always after the
// last pass), raw passes, contexts reset after every pass, vertically
// causal contexts, segmentation symbols. A pass inside a segment is rated
// as the plain path rates it, but never beyond the end of its segment; the
// last pass of a segment is rated at the terminated length.
void CodeStyledBlock(Tier1Context& tier1, CodeBlock& block, int32_t planes,
                     const BlockSetting& setting)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    const int32_t style = setting.cblk_style;
    const bool causal = (style & CBLK_STYLE_VERTICALLY_CAUSAL) != 0;
    const bool symbols = (style & CBLK_STYLE_SEGMENTATION) != 0;
    const int32_t count = planes > 0 ? 3 * planes - 2 : 0;
    int32_t segment_first = 0;
    double total = 0.0;
    for (int32_t n = 0; n < count; ++n) {
        const int32_t p = PassPlane(planes, n);
        const PassStyle pass_style{PassIsRaw(style, n), causal};
        if (n == segment_first && n > 0) {
            if (pass_style.raw)
                MqStartRaw(mq);
            else
                MqRestartEncoding(mq);
        }
        int32_t distortion = 0;
        switch (n % 3) {
        case 0: distortion = EncodeCleanupPass(mq, workspace, p, setting.orientation, pass_style, symbols); break;
        case 1: distortion = EncodeSignificancePass(mq, workspace, p, setting.orientation, pass_style); break;
        default: distortion = EncodeRefinementPass(mq, workspace, p, pass_style); break;
        }
        if ((style & CBLK_STYLE_RESET) != 0) SeedContexts(mq);
        total += WeightedDistortion(distortion, setting.component, setting.level, setting.orientation, p,
                                    setting.transform, setting.step_size);
        tier1.passes[n].distortion_decrease = total;
        if (!PassEndsSegment(style, n) && n != count - 1) {
            tier1.passes[n].rate = pass_style.raw ? MqRawBytesWritten(mq) : MqBytesWritten(mq) + 3;
            continue;
        }
        if (pass_style.raw)
            MqFlushRaw(mq);
        else if ((style & CBLK_STYLE_PREDICTABLE) != 0)
            MqFlushPredictable(mq);
        else
            MqFlush(mq);
        const int32_t end = MqBytesWritten(mq);
        for (int32_t k = segment_first; k < n; ++k) tier1.passes[k].rate = MinInt(tier1.passes[k].rate, end);
        tier1.passes[n].rate = end;
        segment_first = n + 1;
    }
    block.encoder.num_passes = count;
}

}  // namespace

namespace {

// The plain passes from the significance pass of bit-plane from down to the
// clean-up pass of bit-plane stop, recorded from pass n on after total.
void CodePlainPlanes(Tier1Context& tier1, const BlockSetting& setting, int32_t from, int32_t stop, int32_t& n,
                     double total)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    auto record = [&](int32_t distortion, int32_t p) {
        total += WeightedDistortion(distortion, setting.component, setting.level, setting.orientation, p,
                                    setting.transform, setting.step_size);
        tier1.passes[n].rate = MqBytesWritten(mq) + 3;
        tier1.passes[n].distortion_decrease = total;
        ++n;
    };
    for (int32_t p = from; p >= stop; --p) {
        record(EncodeSignificancePass(mq, workspace, p, setting.orientation), p);
        record(EncodeRefinementPass(mq, workspace, p), p);
        record(EncodeCleanupPass(mq, workspace, p, setting.orientation), p);
    }
}

int32_t PlanesOf(uint32_t all_magnitudes)
{
    return all_magnitudes != 0 ? FloorLog2(static_cast<int32_t>(all_magnitudes)) - BLOCK_FRACTION_BITS + 1 : 0;
}

// Codes the loaded block from its start down to the clean-up pass of
// bit-plane stop (at most its top one); below 1, every pass and the flush.
// Returns the plane it stopped after, or 0.
int32_t CodeLoadedBlock(Tier1Context& tier1, CodeBlock& block, uint32_t all_magnitudes, const BlockSetting& setting,
                        int32_t stop)
{
    MqCoder& mq = tier1.mq;
    const int32_t planes = PlanesOf(all_magnitudes);
    block.num_bitplanes = planes;
    SeedContexts(mq);
    MqStartEncoding(mq, 0);
    if (setting.cblk_style != 0) {
        CodeStyledBlock(tier1, block, planes, setting);
        return 0;
    }
    int32_t n = 0;
    stop = MinInt(stop, planes - 1);
    if (planes > 0) {
        const int32_t distortion = EncodeCleanupPass(mq, tier1.workspace, planes - 1, setting.orientation);
        tier1.passes[0].rate = MqBytesWritten(mq) + 3;
        tier1.passes[0].distortion_decrease = WeightedDistortion(distortion, setting.component, setting.level,
                                                                 setting.orientation, planes - 1,
                                                                 setting.transform, setting.step_size);
        n = 1;
        CodePlainPlanes(tier1, setting, planes - 2, MaxInt(stop, 0), n, tier1.passes[0].distortion_decrease);
    }
    block.encoder.num_passes = n;
    if (stop > 0) return stop;
    MqFlush(mq);
    return 0;
}

}  // namespace

void EncodeLoadedBlock(Tier1Context& tier1, CodeBlock& block, uint32_t all_magnitudes, const BlockSetting& setting)
{
    CodeLoadedBlock(tier1, block, all_magnitudes, setting, 0);
}

namespace {

// Quantisation of a 9/7 sample (13 fractional bits) by the band's step as
// the codestream signals it, mantissa x 2^shift in units of 2^-13 (E.1):
// the magnitude over the step, truncated to 6 fractional bits, with the
// sample's sign. With a reciprocal of 32 significant bits and a 64-bit
// product the quotient is that of the exact step for every 16-bit sample
// at every level; the step's 13-bit integer value (step_size) is off by up
// to 7 % where the step is small (nine levels down), and a product of 32
// bits overflows once a magnitude reaches 2^18 steps (16-bit samples three
// levels down). A quotient beyond the block's 31 magnitude bits saturates,
// which gives the block more bit-planes than the encoder lets a band have,
// and the rate allocation refuses it.
struct IrreversibleToBlock {
    uint64_t reciprocal = 0;  // floor(2^43 / mantissa), in (2^31, 2^32]
    int32_t shift = 64;       // 37 + step_shift; 64 and above: every quotient is 0

    IrreversibleToBlock(int32_t mantissa, int32_t step_shift)
    {
        if (mantissa <= 0) TriggerEscape(Reason::INVALID_ARGUMENT, "a quantisation step of 0");
        reciprocal = (uint64_t{1} << 43) / static_cast<uint64_t>(mantissa);
        shift = ClampInt(37 + step_shift, 0, 64);
    }
    int32_t operator()(int32_t sample) const
    {
        if (shift >= 64) return 0;
        const uint64_t magnitude = sample < 0 ? 0 - static_cast<uint64_t>(int64_t{sample}) : static_cast<uint64_t>(sample);
        const uint64_t quotient = (magnitude * reciprocal) >> shift;
        const int32_t m = quotient > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(quotient);
        return sample < 0 ? -m : m;
    }
};

IrreversibleToBlock QuantiserOf(const Band& band) { return IrreversibleToBlock(band.step_mantissa, band.step_shift); }

// The band's step with 13 fractional bits as the codestream signals it,
// exactly: step_size floors it, to 0 below 2^-13 (the finest 9/7 steps).
double SignalledStep(const Band& band) { return std::ldexp(static_cast<double>(band.step_mantissa), band.step_shift); }

}  // namespace

void ListTileBlocks(CodedTile& tile, const TileParameters& params, std::vector<TileBlock>& blocks)
{
    blocks.clear();
    if (static_cast<size_t>(tile.num_components) > tile.components.size() ||
        static_cast<size_t>(tile.num_components) > params.components.size())
        TriggerEscape(Reason::DAMAGED, "a tile with more components than its records");
    for (int32_t c = 0; c < tile.num_components; ++c) {
        TileComponent& tc = tile.components[c];
        const int64_t plane_width = int64_t{tc.x1} - tc.x0;
        const int64_t plane_height = int64_t{tc.y1} - tc.y0;
        const int32_t num_resolutions = MinInt(tc.num_resolutions, static_cast<int32_t>(tc.resolutions.size()));
        for (int32_t r = 0; r < num_resolutions; ++r) {
            Resolution& resolution = tc.resolutions[r];
            const int32_t level = tc.num_resolutions - 1 - r;
            for (int32_t b = 0; b < MinInt(resolution.num_bands, 3); ++b) {
                Band& band = resolution.bands[b];
                // High-pass bands sit after the lower resolution's samples.
                int64_t x_offset = 0;
                int64_t y_offset = 0;
                if (r > 0) {
                    const Resolution& lower = tc.resolutions[r - 1];
                    if (band.orientation == 1 || band.orientation == 3) x_offset = int64_t{lower.x1} - lower.x0;
                    if (band.orientation == 2 || band.orientation == 3) y_offset = int64_t{lower.y1} - lower.y0;
                }
                for (Precinct& precinct : band.precincts) {
                    for (CodeBlock& block : precinct.code_blocks) {
                        RequireFits(block);
                        const int64_t x = int64_t{block.x0} - band.x0 + x_offset;
                        const int64_t y = int64_t{block.y0} - band.y0 + y_offset;
                        if (x < 0 || y < 0 || x + BlockWidth(block) > plane_width ||
                            y + BlockHeight(block) > plane_height || tc.samples == nullptr)
                            TriggerEscape(Reason::DAMAGED, "a code-block outside its tile-component plane");
                        blocks.push_back({c, level, &band, &block, tc.samples + y * plane_width + x,
                                          static_cast<int32_t>(plane_width), tc.samples_zero});
                    }
                }
            }
        }
    }
}

double WeightedDistortion(int32_t d, int32_t component, int32_t level, int32_t orientation, int32_t bitplane,
                          int32_t transform, double step_size)
{
    const bool reversible = transform == TRANSFORM_REVERSIBLE;
    const double component_norm = reversible ? RctNorm(component) : IctNorm(component);
    const double wavelet_norm = reversible ? Norm53(level, orientation) : Norm97(level, orientation);
    const double weight = wavelet_norm * std::ldexp(1.0, bitplane) * component_norm * step_size;
    return static_cast<double>(d) * (weight * weight) / 8192.0;
}

namespace {

// Loads the listed block's magnitudes into the workspace; returns their OR
// and the block's setting.
uint32_t LoadTileBlock(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params,
                       BlockSetting& setting)
{
    BlockWorkspace& workspace = tier1.workspace;
    const Band& band = *listed.band;
    const CodeBlock& block = *listed.block;
    const TileComponentParameters& tcp = params.components[listed.component];
    uint32_t all;
    if (tcp.transform == TRANSFORM_REVERSIBLE) {
        all = LoadShiftedBlock(workspace, BlockWidth(block), BlockHeight(block), listed.origin, listed.stride,
                               BLOCK_FRACTION_BITS);
    } else {
        PrepareBlock(workspace, BlockWidth(block), BlockHeight(block));
        all = LoadMagnitudes(workspace, listed.origin, listed.stride, QuantiserOf(band));
    }
    setting = BlockSetting{Tier1Orientation(band.orientation), listed.component, listed.level, tcp.transform,
                           SignalledStep(band), tcp.cblk_style};
    return all;
}

}  // namespace

void CountTopPlanes(const TileBlock& listed, const TileParameters& params, int32_t counts[32])
{
    std::fill_n(counts, 32, 0);
    const CodeBlock& block = *listed.block;
    const TileComponentParameters& tcp = params.components[listed.component];
    const bool reversible = tcp.transform == TRANSFORM_REVERSIBLE;
    const IrreversibleToBlock convert = QuantiserOf(*listed.band);
    for (int32_t y = 0; y < BlockHeight(block); y += TOP_PLANE_SAMPLING) {
        const int32_t* row = listed.origin + int64_t{y} * listed.stride;
        for (int32_t x = 0; x < BlockWidth(block); x += TOP_PLANE_SAMPLING) {
            const uint32_t m = SignMagnitude(reversible ? static_cast<int32_t>(static_cast<uint32_t>(row[x])
                                                                               << BLOCK_FRACTION_BITS)
                                                        : convert(row[x])) &
                               0x7FFFFFFFu;
            if ((m >> BLOCK_FRACTION_BITS) == 0) continue;
            counts[FloorLog2(static_cast<int32_t>(m)) - BLOCK_FRACTION_BITS] += TOP_PLANE_SAMPLING * TOP_PLANE_SAMPLING;
        }
    }
}

double PlaneWeight(const TileBlock& listed, const TileParameters& params, int32_t p)
{
    const TileComponentParameters& tcp = params.components[listed.component];
    return WeightedDistortion(1 << DISTORTION_FRACTION_BITS, listed.component, listed.level,
                              Tier1Orientation(listed.band->orientation), p, tcp.transform,
                              SignalledStep(*listed.band));
}

void EncodeTileBlock(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params)
{
    BlockSetting setting{};
    const uint32_t all = LoadTileBlock(tier1, listed, params, setting);
    EncodeLoadedBlock(tier1, *listed.block, all, setting);
}

void EncodeBlockPart(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params,
                     BlockProgress& progress, int32_t stop_plane)
{
    CodeBlock& block = *listed.block;
    BlockSetting setting{};
    const uint32_t all = LoadTileBlock(tier1, listed, params, setting);
    if (progress.plane <= 0) {
        progress.plane = CodeLoadedBlock(tier1, block, all, setting, stop_plane);
        if (progress.plane > 0) progress.mq = MqTakeSnapshot(tier1.mq);
        return;
    }
    // Going on: the flags of the planes coded, the coder where it stopped
    // and the passes recorded so far.
    if (PlanesOf(all) != block.num_bitplanes || block.encoder.num_passes < 1 || block.data == nullptr)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a code-block goes on from other planes than it stopped at");
    MarkSignificantFrom(tier1.workspace, progress.plane);
    MqResumeEncoding(tier1.mq, progress.mq, block.data - 1);
    std::copy_n(block.encoder.passes, block.encoder.num_passes, tier1.passes);
    int32_t n = block.encoder.num_passes;
    const int32_t stop = MaxInt(MinInt(stop_plane, progress.plane - 1), 0);
    CodePlainPlanes(tier1, setting, progress.plane - 1, stop, n, tier1.passes[n - 1].distortion_decrease);
    block.encoder.num_passes = n;
    progress.plane = stop;
    if (stop > 0) {
        progress.mq = MqTakeSnapshot(tier1.mq);
        return;
    }
    MqFlush(tier1.mq);
}

void KeepBlockPart(const Tier1Context& tier1, DataArena& arena, CodeBlock& block, const BlockProgress& progress,
                   int32_t num_layers)
{
    if (progress.plane <= 0) return KeepCodeword(tier1, arena, block, num_layers);
    GiveEncodingRoom(arena, block, block.encoder.num_passes, num_layers);
    std::copy_n(tier1.passes, block.encoder.num_passes, block.encoder.passes);
    // Room up to the last coded pass's rate (zeros after the pending byte),
    // which the trials of the rate allocation may copy.
    const int32_t bytes = MqSnapshotBytes(progress.mq);
    const int32_t room =
        MaxInt(bytes, block.encoder.num_passes > 0 ? block.encoder.passes[block.encoder.num_passes - 1].rate + 1 : 0);
    uint8_t* kept = ArenaAllocate(arena, static_cast<size_t>(room));
    std::memcpy(kept, MqSnapshotStart(tier1.mq), static_cast<size_t>(bytes));
    std::memset(kept + bytes, 0, static_cast<size_t>(room - bytes));
    block.data = kept + 1;
    block.data_capacity = room - 1;
}

#if defined(__GNUC__)
void SumPlanesFourLanes(const BlockWorkspace& ws, int32_t planes, PlaneTotals totals[MEASURED_PLANES])
{
    SumPlanesWithLanes(ws, planes, totals);
}
#else
// Coefficient by coefficient, from the tables.
void SumPlanesFourLanes(const BlockWorkspace& ws, int32_t planes, PlaneTotals totals[MEASURED_PLANES])
{
    const Tier1Tables& t = TIER1_TABLES;
    for (int32_t k = 0; k < ws.stripes; ++k) {
        const int32_t rows = MinInt(STRIPE_HEIGHT, ws.height - k * STRIPE_HEIGHT);
        const StripeColumn* column = &ws.columns[(k + 1) * ws.stride + 1];
        for (int32_t i = 0; i < ws.width; ++i) {
            for (int32_t r = 0; r < rows; ++r) {
                const uint32_t m = column[i].cells[r] & 0x7FFFFFFFu;
                if ((m >> BLOCK_FRACTION_BITS) == 0) continue;
                const int32_t top = FloorLog2(static_cast<int32_t>(m)) - BLOCK_FRACTION_BITS;
                if (top < planes)
                    totals[top].newly += top > 0 ? t.significance_distortion[(m >> top) & 0x7F]
                                                 : t.significance_distortion_lowest[m & 0x7F];
                if (top == 0) continue;
                for (int32_t p = MinInt(top - 1, planes - 1); p > 0; --p)
                    totals[p].refined += t.refinement_distortion[(m >> p) & 0x7F];
                totals[0].refined += t.refinement_distortion_lowest[m & 0x7F];
            }
        }
    }
}
#endif

void MeasurePlanes(const Tier1Context& tier1, const TileBlock& listed, const TileParameters& params, int32_t plane,
                   PlaneDistortions& measured)
{
    const int32_t planes = MinInt(plane, MEASURED_PLANES);
    PlaneTotals totals[MEASURED_PLANES] = {};
    if (!SumPlanesWide(tier1.workspace, planes, totals)) SumPlanesFourLanes(tier1.workspace, planes, totals);
    const TileComponentParameters& tcp = params.components[listed.component];
    auto weighted = [&](int64_t d, int32_t p) {
        return static_cast<double>(d) * WeightedDistortion(1, listed.component, listed.level,
                                                           Tier1Orientation(listed.band->orientation), p,
                                                           tcp.transform, SignalledStep(*listed.band));
    };
    measured.planes = planes;
    for (int32_t p = 0; p < planes; ++p) {
        measured.newly[p] = weighted(totals[p].newly, p);
        measured.refined[p] = weighted(totals[p].refined, p);
    }
}

UncodedBounds BoundUncodedPasses(const PlaneDistortions& measured, int32_t plane)
{
    UncodedBounds bounds;
    for (int32_t p = 0; p < MinInt(plane, measured.planes); ++p) {
        const double s = measured.newly[p];
        const double r = measured.refined[p];
        bounds.rest += s + std::max(r, 0.0);
        bounds.pass_high = std::max(bounds.pass_high, std::max(s, r));
        bounds.pass_low = std::min(bounds.pass_low, r);
    }
    return bounds;
}

void EncodeTileBlocks(Tier1Context& tier1, DataArena& arena, CodedTile& tile, const TileParameters& params)
{
    ListTileBlocks(tile, params, tier1.blocks);
    for (const TileBlock& listed : tier1.blocks) {
        EncodeTileBlock(tier1, listed, params);
        KeepCodeword(tier1, arena, *listed.block, params.num_layers);
    }
}

namespace {

// How far pass n reaches into its bit-plane.
PlaneReach ReachOf(int32_t n) { return n % 3 == 1 ? PlaneReach::SIGNIFICANCE_ONLY : PlaneReach::REFINED; }

// The passes of a block with styles that change them: each segment raw or
// arithmetic-coded as its first pass says (a segment whose passes disagree
// is refused), contexts reset after every pass, vertically causal
// contexts. The workspace is prepared and the contexts seeded.
BlockReach DecodeStyledPasses(Tier1Context& tier1, CodeBlock& block, int32_t orientation, int32_t roi_shift,
                              int32_t cblk_style, int32_t planes)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    const bool causal = (cblk_style & CBLK_STYLE_VERTICALLY_CAUSAL) != 0;
    const bool symbols = (cblk_style & CBLK_STYLE_SEGMENTATION) != 0;
    BlockReach reach;
    int32_t n = 0;
    for (int32_t i = 0; i < block.decoder.num_segments; ++i) {
        const CodeBlockSegment& segment = block.decoder.segments[i];
        const uint8_t* data = segment.length > 0 ? block.data + segment.data_offset : nullptr;
        const bool raw = PassIsRaw(cblk_style, n);
        if (raw)
            MqStartRawDecoding(mq, data, segment.length);
        else
            MqStartDecoding(mq, data, segment.length);
        for (int32_t k = 0; k < segment.num_passes; ++k, ++n) {
            if (PassIsRaw(cblk_style, n) != raw)
                TriggerEscape(Reason::DAMAGED, "a codeword segment of raw and arithmetic-coded passes");
            const int32_t p = PassPlane(planes, n);
            if (p == 0) reach.lowest = ReachOf(n);
            if (p == roi_shift) reach.region = ReachOf(n);
            const PassStyle style{raw, causal};
            switch (n % 3) {
            case 0: DecodeCleanupPass(mq, workspace, p, orientation, symbols, style); break;
            case 1: DecodeSignificancePass(mq, workspace, p, orientation, style); break;
            default: DecodeRefinementPass(mq, workspace, p, style); break;
            }
            if ((cblk_style & CBLK_STYLE_RESET) != 0) SeedContexts(mq);
        }
    }
    return reach;
}

}  // namespace

BlockReach DecodeBlockPasses(Tier1Context& tier1, CodeBlock& block, int32_t orientation, int32_t roi_shift,
                             int32_t cblk_style)
{
    MqCoder& mq = tier1.mq;
    BlockWorkspace& workspace = tier1.workspace;
    RequireFits(block);
    if (roi_shift < 0) TriggerEscape(Reason::DAMAGED, "a negative region-of-interest shift");
    if (block.decoder.num_segments < 0 || block.decoder.num_segments > block.decoder.segment_capacity)
        TriggerEscape(Reason::DAMAGED, "more codeword segments than the code-block records");
    if (block.decoder.data_length < 0 || block.decoder.data_length > block.data_capacity ||
        (block.decoder.data_length > 0 && block.data == nullptr))
        TriggerEscape(Reason::DAMAGED, "a code-block data length beyond its buffer");
    int64_t total_passes = 0;
    for (int32_t i = 0; i < block.decoder.num_segments; ++i) {
        const CodeBlockSegment& segment = block.decoder.segments[i];
        if (segment.num_passes < 0 || segment.length < 0 || segment.data_offset < 0 ||
            int64_t{segment.data_offset} + segment.length > block.decoder.data_length)
            TriggerEscape(Reason::DAMAGED, "a codeword segment outside the code-block data");
        total_passes += segment.num_passes;
    }
    const int64_t planes = int64_t{block.num_bitplanes} + roi_shift;
    if (total_passes > 0) {
        if (planes > MAX_DECODED_BITPLANES)
            TriggerEscape(Reason::LIMIT,
                          "a code-block of more than 31 magnitude bit-planes (region-of-interest shift included)");
        const int64_t most_passes = planes > 0 ? 3 * planes - 2 : 0;
        if (total_passes > most_passes)
            TriggerEscape(Reason::DAMAGED, "more coding passes than the code-block bit-planes allow");
    }

    PrepareBlock(workspace, BlockWidth(block), BlockHeight(block));
    SeedContexts(mq);
    if ((cblk_style & PASS_STYLES) != 0)
        return DecodeStyledPasses(tier1, block, orientation, roi_shift, cblk_style, static_cast<int32_t>(planes));
    const bool segmentation_symbols = (cblk_style & CBLK_STYLE_SEGMENTATION) != 0;
    enum class Kind { CLEANUP, SIGNIFICANCE, REFINEMENT } kind = Kind::CLEANUP;
    int32_t p = static_cast<int32_t>(planes) - 1;
    BlockReach reach;
    for (int32_t i = 0; i < block.decoder.num_segments; ++i) {
        const CodeBlockSegment& segment = block.decoder.segments[i];
        MqStartDecoding(mq, segment.length > 0 ? block.data + segment.data_offset : nullptr, segment.length);
        for (int32_t n = 0; n < segment.num_passes; ++n) {
            const PlaneReach here = kind == Kind::SIGNIFICANCE ? PlaneReach::SIGNIFICANCE_ONLY : PlaneReach::REFINED;
            if (p == 0) reach.lowest = here;
            if (p == roi_shift) reach.region = here;
            switch (kind) {
            case Kind::CLEANUP:
                DecodeCleanupPass(mq, workspace, p, orientation, segmentation_symbols);
                kind = Kind::SIGNIFICANCE;
                --p;
                break;
            case Kind::SIGNIFICANCE:
                DecodeSignificancePass(mq, workspace, p, orientation);
                kind = Kind::REFINEMENT;
                break;
            case Kind::REFINEMENT:
                DecodeRefinementPass(mq, workspace, p);
                kind = Kind::CLEANUP;
                break;
            }
        }
    }
    return reach;
}

namespace {

// Magnitudes of (2 |v| + middle) / 2 steps in 13 fractional bits, with one
// rounding to nearest: the step is mantissa x 2^shift exactly (E.1), so
// twice x mantissa is taken in 64 bits and shifted once, saturating at the
// 32-bit range. The factor, shift and limit are worked out once per block.
struct Dequantiser {
    int64_t factor = 1;
    int64_t rounding = 0;
    int32_t down = 0;
    int64_t limit = 0;  // the largest twice whose magnitude fits 32 bits

    Dequantiser(int32_t mantissa, int32_t step_shift)
    {
        const int32_t s = step_shift - 1;  // the halving of twice
        if (s >= 31) return;  // every magnitude saturates (limit 0)
        if (s >= 0) {
            factor = int64_t{mantissa} << s;
            limit = INT32_MAX / factor;
            return;
        }
        factor = mantissa;
        down = s < -62 ? 62 : -s;
        rounding = int64_t{1} << (down - 1);
        // twice stays below 2^33 and the mantissa below 2^12: from 15 down
        // bits on nothing reaches 2^31.
        limit = down >= 15 ? INT64_MAX : ((int64_t{1} << (31 + down)) - rounding - 1) / factor;
    }
    KORVAX_ALWAYS_INLINE int32_t operator()(int64_t twice) const
    {
        if (twice > limit) return INT32_MAX;
        return static_cast<int32_t>((twice * factor + rounding) >> down);
    }
};

// Whether a magnitude m decoded in a plane that the passes reached so far
// gets the half step: always once its refinement pass was decoded, and
// after only the significance pass for what that pass made significant
// (first: 1.5 x 2^plane, or 1 at plane 0).
struct Middle {
    int32_t always;
    int32_t first;  // 0: none
    Middle(PlaneReach reach, int32_t first_magnitude)
        : always(reach == PlaneReach::REFINED ? 1 : 0),
          first(reach == PlaneReach::SIGNIFICANCE_ONLY ? first_magnitude : 0)
    {
    }
    KORVAX_ALWAYS_INLINE int32_t operator()(int32_t m) const { return always | (m == first ? 1 : 0); }
};

// An irreversible coefficient without a region of interest: the middle of
// its interval [|v|, |v| + 1) of quantisation steps once all its bits were
// decoded (E.1.1.2 with r = 1/2), as its magnitude already is when decoding
// ended in a higher bit-plane, times the exact step.
struct Dequantise {
    Dequantiser step;
    Middle middle;
    KORVAX_ALWAYS_INLINE int32_t operator()(int32_t v) const
    {
        if (v == 0) return 0;
        const int32_t a = AbsInt(v);
        const int32_t magnitude = step(2 * int64_t{a} + middle(a));
        return v < 0 ? -magnitude : magnitude;
    }
};

// Region of interest (Annex H): magnitudes at or above 2^s were scaled up
// by 2^s. A region coefficient has all its bits once plane s was decoded,
// and takes its middle by that plane's reach; the rest as Dequantise.
struct Reconstruct {
    int32_t shift;
    bool reversible;
    Dequantiser step;
    Middle background;
    Middle region;

    int32_t operator()(int32_t v) const
    {
        const int32_t coded = AbsInt(v);
        const bool in_region = shift < 31 && coded >= (1 << shift);
        if (in_region) v = v < 0 ? -(coded >> shift) : coded >> shift;
        if (reversible || v == 0) return v;
        const int32_t middle = in_region ? region(coded) : background(coded);
        const int32_t magnitude = step(2 * int64_t{AbsInt(v)} + middle);
        return v < 0 ? -magnitude : magnitude;
    }
};

void ZeroBlock(const CodeBlock& block, int32_t* origin, int32_t stride)
{
    const size_t row = sizeof(int32_t) * static_cast<size_t>(BlockWidth(block));
    for (int32_t y = 0; y < BlockHeight(block); ++y) std::memset(origin + int64_t{y} * stride, 0, row);
}

}  // namespace

bool WithoutPasses(const CodeBlock& block, const TileComponentParameters& tcp)
{
    if (tcp.roi_shift < 0) return false;  // refused by decoding
    if (block.decoder.num_segments < 0 || block.decoder.num_segments > block.decoder.segment_capacity) return false;
    for (int32_t i = 0; i < block.decoder.num_segments; ++i)
        if (block.decoder.segments[i].num_passes != 0) return false;
    return true;
}

void DecodeTileBlock(Tier1Context& tier1, const TileBlock& listed, const TileParameters& params)
{
    const Band& band = *listed.band;
    CodeBlock& block = *listed.block;
    const BlockPlace place{listed.origin, listed.stride};
    const TileComponentParameters& tcp = params.components[listed.component];
    if (WithoutPasses(block, tcp)) {
        if (!listed.plane_zero) ZeroBlock(block, place.origin, place.stride);
        return;
    }
    {
        const BlockReach reach =
            DecodeBlockPasses(tier1, block, Tier1Orientation(band.orientation), tcp.roi_shift, tcp.cblk_style);
        const bool reversible = tcp.transform == TRANSFORM_REVERSIBLE;
        const Dequantiser step(band.step_mantissa, band.step_shift);
        const Middle background(reach.lowest, 1);
        const int32_t s = tcp.roi_shift;
        if (s == 0 && reversible) {
            StoreValues(tier1.workspace, place.origin, place.stride, [](int32_t v) { return v; });
        } else if (s == 0) {
            StoreValues(tier1.workspace, place.origin, place.stride, Dequantise{step, background});
        } else {
            const Middle region(reach.region, s < 31 ? (1 << s) | (1 << (s - 1)) : 0);
            StoreValues(tier1.workspace, place.origin, place.stride,
                        Reconstruct{s, reversible, step, background, region});
        }
    }
}

void DecodeTileBlocks(Tier1Context& tier1, CodedTile& tile, const TileParameters& params)
{
    ListTileBlocks(tile, params, tier1.blocks);
    for (const TileBlock& listed : tier1.blocks) DecodeTileBlock(tier1, listed, params);
}

}  // namespace korvax
