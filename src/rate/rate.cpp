// Rate allocation by slope thresholds (one per layer), each found by 32
// bisection trials that write the tile's packets and see whether they fit.
// Before bisecting, a layer tries to take every remaining pass: when that
// fits, the layer is lossless with respect to what is left.
#include "rate/rate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>

#include "common/escape.h"
#include "common/int_math.h"
#include "tier2/packets.h"

namespace korvax {
namespace {

constexpr int32_t BISECTION_STEPS = 32;
// A layer whose packets after those steps leave more than 1/200 of the budget
// unused (slopes crowded far below the tile's largest, as in noise) goes on
// bisecting inside the bracket found, up to this many more trials.
constexpr int32_t REFINING_STEPS = 40;
constexpr int32_t CLOSE_ENOUGH_DIVISOR = 200;
// A layer still short after refining (one pass too large to fit straddles
// the threshold, as with few code-blocks) is filled block by block: the
// next passes of the block whose next step has the steepest slope, while
// they fit, in at most this many more trials.
constexpr int32_t FILLING_TRIALS = 64;

template <typename Visit>
void ForEachBlock(CodedTile& tile, Visit&& visit)
{
    for (TileComponent& tc : tile.components) {
        for (Resolution& res : tc.resolutions) {
            for (int32_t b = 0; b < res.num_bands; ++b) {
                for (Precinct& p : res.bands[b].precincts) {
                    for (CodeBlock& block : p.code_blocks) visit(block);
                }
            }
        }
    }
}

int32_t CodedPasses(const CodeBlock& block)
{
    return ClampInt(block.encoder.num_passes, 0, MAX_BLOCK_PASSES);
}

// rate(p - 1) and distortion(p - 1), with both 0 before the first pass.
int32_t RateBefore(const CodeBlock& block, int32_t pass)
{
    return pass == 0 ? 0 : block.encoder.passes[pass - 1].rate;
}

double DistortionBefore(const CodeBlock& block, int32_t pass)
{
    return pass == 0 ? 0.0 : block.encoder.passes[pass - 1].distortion_decrease;
}

// Where a contribution from cut c starts in the block's bytes; none for a
// block whose bytes come later (an encode from rows keeps its passes alone).
const uint8_t* ContributionData(const CodeBlock& block, int32_t c)
{
    return block.data != nullptr ? block.data + RateBefore(block, c) : nullptr;
}

// The end of the layer from cut c: the last pass whose slope from the moving
// cut exceeds the threshold, or that adds distortion without bytes.
int32_t LayerCut(const CodeBlock& block, int32_t c, double threshold)
{
    const int32_t passes = CodedPasses(block);
    if (threshold == TAKE_EVERY_PASS) return MaxInt(c, passes);
    int32_t cut = c;
    int32_t cut_rate = RateBefore(block, c);
    double cut_distortion = DistortionBefore(block, c);
    for (int32_t p = c; p < passes; ++p) {
        const int32_t dr = block.encoder.passes[p].rate - cut_rate;
        const double dd = block.encoder.passes[p].distortion_decrease - cut_distortion;
        const bool take = dr == 0 ? dd != 0.0 : dd / dr > threshold;
        if (take) {
            cut = p + 1;
            cut_rate = block.encoder.passes[p].rate;
            cut_distortion = block.encoder.passes[p].distortion_decrease;
        }
    }
    return cut;
}

void MakeBlockLayer(CodeBlock& block, int32_t layer, double threshold, int32_t final)
{
    if (layer == 0) block.encoder.num_passes_in_layers = 0;
    const int32_t c = block.encoder.num_passes_in_layers;
    const int32_t cut = LayerCut(block, c, threshold);
    if (layer >= block.encoder.layer_capacity)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
    CodeBlockLayer& entry = block.encoder.layers[layer];
    entry.num_passes = cut - c;
    if (cut == c) return;  // length and data are not read for an empty contribution
    entry.length = RateBefore(block, cut) - RateBefore(block, c);
    entry.data = ContributionData(block, c);
    if (final) block.encoder.num_passes_in_layers = cut;
}

// The steepest slope LayerCut reads from each block's cut (ForEachBlock
// order) before a layer's trials, +infinity where a pass adds distortion
// without bytes: a trial whose threshold it does not exceed takes nothing
// from that block, without going through its passes.
void SteepestFromCuts(CodedTile& tile, int32_t layer, std::vector<double>& steepest)
{
    steepest.clear();
    ForEachBlock(tile, [&](const CodeBlock& block) {
        const int32_t c = layer == 0 ? 0 : block.encoder.num_passes_in_layers;
        const int32_t c_rate = RateBefore(block, c);
        const double c_distortion = DistortionBefore(block, c);
        double most = -std::numeric_limits<double>::infinity();
        for (int32_t p = c; p < CodedPasses(block); ++p) {
            const int32_t dr = block.encoder.passes[p].rate - c_rate;
            const double dd = block.encoder.passes[p].distortion_decrease - c_distortion;
            const double slope =
                dr == 0 ? (dd != 0.0 ? std::numeric_limits<double>::infinity() : most) : dd / dr;
            if (slope > most) most = slope;
        }
        steepest.push_back(most);
    });
}

// MakeLayer with final 0 for a layer's trial, skipping the blocks that
// steepest says take nothing.
void MakeTrialLayer(CodedTile& tile, int32_t layer, double threshold, const std::vector<double>& steepest)
{
    if (layer < 0 || layer >= MAX_BLOCK_LAYERS)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer index outside the code-block layer records");
    size_t k = 0;
    ForEachBlock(tile, [&](CodeBlock& block) {
        const double most = steepest[k++];
        if (threshold == TAKE_EVERY_PASS || most > threshold || most == std::numeric_limits<double>::infinity())
            return MakeBlockLayer(block, layer, threshold, 0);
        if (layer == 0) block.encoder.num_passes_in_layers = 0;
        if (layer >= block.encoder.layer_capacity)
            TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
        block.encoder.layers[layer].num_passes = 0;
    });
}

struct SlopeRange {
    double smallest = std::numeric_limits<double>::max();
    double largest = 0.0;
};

// Over the slopes of every pass to the one before it, where it adds bytes.
SlopeRange TileSlopeRange(CodedTile& tile)
{
    SlopeRange range;
    ForEachBlock(tile, [&](const CodeBlock& block) {
        const int32_t passes = CodedPasses(block);
        for (int32_t p = 0; p < passes; ++p) {
            const int32_t dr = block.encoder.passes[p].rate - RateBefore(block, p);
            if (dr == 0) continue;
            const double slope =
                (block.encoder.passes[p].distortion_decrease - DistortionBefore(block, p)) / dr;
            if (slope < range.smallest) range.smallest = slope;
            if (slope > range.largest) range.largest = slope;
        }
    });
    return range;
}

// The bytes of every pass not yet in a layer: when they alone exceed the
// budget, taking every pass cannot fit and that trial is not run.
int64_t RemainingBytes(CodedTile& tile, int32_t layer)
{
    int64_t bytes = 0;
    ForEachBlock(tile, [&](const CodeBlock& block) {
        const int32_t cut = layer == 0 ? 0 : block.encoder.num_passes_in_layers;
        bytes += RateBefore(block, CodedPasses(block)) - RateBefore(block, cut);
    });
    return bytes;
}

// A block with more magnitude bit-planes than its band's guard bits and
// exponent give cannot be signalled (its zero bit-planes would be negative).
void RequireBitPlanesFit(CodedTile& tile)
{
    for (TileComponent& tc : tile.components) {
        for (Resolution& res : tc.resolutions) {
            for (int32_t b = 0; b < res.num_bands; ++b) {
                for (Precinct& p : res.bands[b].precincts) {
                    for (const CodeBlock& block : p.code_blocks) {
                        if (block.num_bitplanes > res.bands[b].num_bitplanes)
                            TriggerEscape(Reason::LIMIT, "a code-block has more bit-planes than the guard bits allow "
                                                         "(more guard bits are needed)");
                    }
                }
            }
        }
    }
}

// Gives the block's layer entry the passes from cut c up to cut.
void SetBlockCut(CodeBlock& block, int32_t layer, int32_t c, int32_t cut)
{
    if (layer >= block.encoder.layer_capacity)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
    CodeBlockLayer& entry = block.encoder.layers[layer];
    entry.num_passes = cut - c;
    if (cut == c) return;
    entry.length = RateBefore(block, cut) - RateBefore(block, c);
    entry.data = ContributionData(block, c);
}

// From the block's cut, the next cut along its convex hull: the pass whose
// slope from the cut is the steepest (a pass that adds distortion without
// bytes first). False when no pass is left that adds anything.
bool NextHullStep(const CodeBlock& block, int32_t cut, int32_t& next, double& slope)
{
    const int32_t passes = CodedPasses(block);
    const int32_t cut_rate = RateBefore(block, cut);
    const double cut_distortion = DistortionBefore(block, cut);
    bool any = false;
    for (int32_t p = cut; p < passes; ++p) {
        const int32_t dr = block.encoder.passes[p].rate - cut_rate;
        const double dd = block.encoder.passes[p].distortion_decrease - cut_distortion;
        const double s = dr == 0 ? (dd != 0.0 ? std::numeric_limits<double>::infinity() : -1.0) : dd / dr;
        if (s > 0.0 && (!any || s >= slope)) {
            any = true;
            slope = s;
            next = p + 1;
        }
    }
    return any;
}

// Whether no pass the block has not coded joins a layer that ends at cut at
// the threshold: the rates of uncoded passes are at least the last coded
// one's, their distortions add at most the bound.
bool CutIsCertain(const PartialBlock& partial, int32_t cut, double threshold)
{
    if (!partial.partial) return true;
    if (threshold == TAKE_EVERY_PASS) return false;
    const CodeBlock& block = *partial.block;
    const int32_t coded = CodedPasses(block);
    if (coded == 0) return false;
    const int32_t least_rate = block.encoder.passes[coded - 1].rate - RateBefore(block, cut);
    if (least_rate <= 0) return false;  // an uncoded pass without bytes joins when it adds any distortion
    if (threshold == std::numeric_limits<double>::infinity()) return true;
    const double most =
        block.encoder.passes[coded - 1].distortion_decrease - DistortionBefore(block, cut) + partial.bounds.rest;
    const double slope = most / least_rate;
    return slope + std::abs(slope) * 1e-9 <= threshold;
}

// Whether the slopes of the uncoded passes lie inside the range of the coded
// ones, so that the range is that of every pass.
bool RangeIsCertain(const std::vector<PartialBlock>& blocks, const SlopeRange& range, SkipCheck& check)
{
    bool certain = true;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const PartialBlock& partial = blocks[i];
        if (!partial.partial) continue;
        const double high = partial.bounds.pass_high * (1 + 1e-9);
        const double low = partial.bounds.pass_low * (1 + 1e-9);
        if (high > range.largest || low < range.smallest || range.smallest > 0.0) {
            certain = false;
            check.deepen.push_back(i);
        }
    }
    return certain;
}

// The packets of layers 0 to layer as the blocks' entries stand, in budget
// bytes: their byte count, or PACKETS_DO_NOT_FIT. A trial writes the headers
// alone (its bytes are overwritten by the final packets): the blocks' bytes
// are not read, and need not be there yet.
int32_t WriteTrialPackets(const RateTile& target, int32_t layer, uint8_t* output, int32_t budget)
{
    return EncodeTilePackets(*target.bits, *target.image, *target.coding_params, target.tile_index, *target.tile,
                             layer + 1, output, budget, nullptr, false);
}

struct FillCandidate {
    CodeBlock* block;
    int32_t next_cut;
    double slope;
    bool operator<(const FillCandidate& other) const { return slope < other.slope; }
};

}  // namespace

void MakeLayer(CodedTile& tile, int32_t layer, double threshold, int32_t final)
{
    if (layer < 0 || layer >= MAX_BLOCK_LAYERS)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer index outside the code-block layer records");
    ForEachBlock(tile,
                 [&](CodeBlock& block) { MakeBlockLayer(block, layer, threshold, final); });
}

bool AllocateRate(const RateTile& target, uint8_t* output, int32_t capacity, SkipCheck* check)
{
    CodedTile& tile = *target.tile;
    const TileParameters& params = *target.params;
    if (params.num_layers < 1 || params.num_layers > MAX_LAYERS)
        TriggerEscape(Reason::INVALID_ARGUMENT, "a layer count outside 1 to 100");
    RequireBitPlanesFit(tile);
    const SlopeRange range = TileSlopeRange(tile);
    // With a check: whether every block's layer entry is what coding every
    // pass gives, the uncertain ones named.
    auto certain = [&](int32_t layer, double threshold) {
        if (check == nullptr) return true;
        const std::vector<PartialBlock>& blocks = *check->blocks;
        size_t i = 0;
        bool all = true;
        ForEachBlock(tile, [&](CodeBlock& block) {
            const size_t k = i++;
            if (k >= blocks.size() || blocks[k].block != &block) {
                check->code_everything = true;
                all = false;
                return;
            }
            const int32_t c = block.encoder.num_passes_in_layers;
            const int32_t cut = c + (layer < block.encoder.layer_capacity ? block.encoder.layers[layer].num_passes : 0);
            if (CutIsCertain(blocks[k], cut, threshold)) return;
            all = false;
            check->deepen.push_back(k);
        });
        return all;
    };
    bool partial = false;
    if (check != nullptr) {
        for (const PartialBlock& block : *check->blocks) partial = partial || block.partial;
        if (!partial) check = nullptr;
    }
    // An uncertain decision does not end the run: it goes on with the coded
    // passes alone, to name every block an exact run may need at once.
    bool uncertain = check != nullptr && !RangeIsCertain(*check->blocks, range, *check);
    std::vector<double> steepest;
    // Replaying needs the range of every pass, which the run that recorded
    // had too.
    std::vector<TrialOutcome>* replay = check != nullptr && !uncertain ? check->replay : nullptr;
    size_t next_trial = 0;

    // Every layer after a layer's own costs at least its empty packets, which
    // the last budget must hold too: a layer whose budget is (nearly) that of
    // the last leaves them room, so that equal budgets make empty layers.
    const int32_t last = params.num_layers - 1;
    const int64_t empty_layer = EmptyLayerBytes(tile, params.coding_style);
    for (int32_t layer = 0; layer < params.num_layers; ++layer) {
        const int64_t room = MinInt(params.layer_budgets[last], capacity) - (last - layer) * empty_layer;
        const int32_t budget =
            static_cast<int32_t>(std::clamp<int64_t>(room, INT32_MIN, MinInt(params.layer_budgets[layer], capacity)));
        int32_t written = 0;
        bool replayed = false;
        SteepestFromCuts(tile, layer, steepest);
        auto fits = [&](double threshold) {
            replayed = replay != nullptr && next_trial < replay->size();
            if (replayed) {
                const TrialOutcome outcome = (*replay)[next_trial++];
                written = outcome.written;
                return outcome.fit;
            }
            MakeTrialLayer(tile, layer, threshold, steepest);
            written = WriteTrialPackets(target, layer, output, budget);
            return written != PACKETS_DO_NOT_FIT;
        };
        // Uncoded passes only add bytes: when the coded ones already
        // exceed the budget, so do all.
        if (check != nullptr && RemainingBytes(tile, layer) <= budget) {
            check->code_everything = true;
            return false;
        }
        if (RemainingBytes(tile, layer) <= budget && fits(TAKE_EVERY_PASS)) {
            MakeLayer(tile, layer, TAKE_EVERY_PASS, 1);
            continue;
        }
        // A last layer that must take every pass is not cut to a threshold:
        // a lossless request either holds them all or fails.
        if (layer + 1 == params.num_layers && target.coding_params->last_layer_every_pass)
            TriggerEscape(Reason::BUDGET, "every coding pass of tile " + std::to_string(target.tile_index) +
                                              " does not fit the " + std::to_string(budget) +
                                              " bytes of output left for it");
        // A larger threshold takes fewer passes: move down while the packets
        // fit, up when they overflow.
        double upper = range.largest;
        double lower = range.smallest;
        double best = 0.0;
        bool found = false;
        int32_t best_bytes = 0;
        auto close_enough = [&] { return found && budget - best_bytes <= budget / CLOSE_ENOUGH_DIVISOR; };
        for (int32_t step = 0; step < BISECTION_STEPS + REFINING_STEPS; ++step) {
            const double t = (upper + lower) * 0.5;
            // Refining stops when the layer is close, or when the bracket
            // holds no other double.
            if (step >= BISECTION_STEPS && (!found || close_enough() || t >= upper || t <= lower)) break;
            const bool fit = fits(t);
            if (!replayed && !certain(layer, t)) uncertain = true;
            if (!replayed && !uncertain && replay != nullptr) {
                replay->push_back(TrialOutcome{fit, written});
                ++next_trial;
            }
            if (fit) {
                upper = t;
                best = t;
                best_bytes = written;
                found = true;
            } else {
                lower = t;
            }
        }
        // A layer below the last whose budget holds not even the packets'
        // headers (a small tile charged with the main header, SOP markers)
        // stays empty: the layers above it carry its passes, and only the
        // last layer's budget is binding.
        if (!found && layer + 1 < params.num_layers) {
            MakeLayer(tile, layer, std::numeric_limits<double>::infinity(), 0);
            if (!certain(layer, std::numeric_limits<double>::infinity())) uncertain = true;
            MakeLayer(tile, layer, std::numeric_limits<double>::infinity(), 1);
            continue;
        }
        if (!found && uncertain) return false;
        // No threshold's passes fit the last layer: it stays empty when its
        // packets fit with nothing in them (the file of the headers alone).
        if (!found && target.coding_params->empty_last_layer && check != nullptr) {
            check->code_everything = true;  // the exact run decides
            return false;
        }
        if (!found && target.coding_params->empty_last_layer) {
            // Nothing at all: even passes that cost no bytes would cost
            // packet-header bits.
            ForEachBlock(tile, [&](CodeBlock& block) {
                if (layer == 0) block.encoder.num_passes_in_layers = 0;
                if (layer >= block.encoder.layer_capacity)
                    TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
                block.encoder.layers[layer].num_passes = 0;
            });
            if (WriteTrialPackets(target, layer, output, budget) != PACKETS_DO_NOT_FIT) continue;
        }
        if (!found) TriggerEscape(Reason::BUDGET, "no layer fits its byte budget");
        MakeLayer(tile, layer, best, 1);
        if (close_enough() || !target.coding_params->fill_layers) continue;
        if (check != nullptr && uncertain) return false;
        if (check != nullptr) {  // filling reads every block's next hull step
            check->code_everything = true;
            return false;
        }

        // Filling: the layer of the best threshold, then single blocks' next
        // hull steps, steepest first, each kept when the packets still fit.
        std::priority_queue<FillCandidate> candidates;
        ForEachBlock(tile, [&](CodeBlock& block) {
            const int32_t cut = block.encoder.num_passes_in_layers;
            FillCandidate next{&block, 0, 0.0};
            if (NextHullStep(block, cut, next.next_cut, next.slope)) candidates.push(next);
        });
        auto trial = [&] {
            written = WriteTrialPackets(target, layer, output, budget);
            return written != PACKETS_DO_NOT_FIT;
        };
        for (int32_t tried = 0; tried < FILLING_TRIALS && !candidates.empty() && !close_enough(); ++tried) {
            FillCandidate candidate = candidates.top();
            candidates.pop();
            CodeBlock& block = *candidate.block;
            const int32_t c = block.encoder.num_passes_in_layers - block.encoder.layers[layer].num_passes;
            const int32_t cut = block.encoder.num_passes_in_layers;
            SetBlockCut(block, layer, c, candidate.next_cut);
            if (!trial()) {
                SetBlockCut(block, layer, c, cut);  // too large: the block stays where it was
                continue;
            }
            best_bytes = written;
            block.encoder.num_passes_in_layers = candidate.next_cut;
            if (NextHullStep(block, candidate.next_cut, candidate.next_cut, candidate.slope))
                candidates.push(candidate);
        }
    }
    return !uncertain;
}

}  // namespace korvax
