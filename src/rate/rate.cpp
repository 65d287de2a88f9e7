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
    entry.data = block.data + RateBefore(block, c);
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
    entry.data = block.data + RateBefore(block, c);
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
// bytes: their byte count, or PACKETS_DO_NOT_FIT.
int32_t WriteTrialPackets(const RateTile& target, int32_t layer, uint8_t* output, int32_t budget)
{
    return EncodeTilePackets(*target.bits, *target.image, *target.coding_params, target.tile_index, *target.tile,
                             layer + 1, output, budget);
}

struct FillCandidate {
    CodeBlock* block;
    int32_t next_cut;
    double slope;
    bool operator<(const FillCandidate& other) const { return slope < other.slope; }
};

// The best threshold a layer's bisection found: the packets of the smallest
// threshold that fit, and their bytes.
struct Bisection {
    bool found = false;
    double best = 0.0;
    int32_t best_bytes = 0;
};

// What a layer's allocation leaves the run to do.
enum class Next {
    NEXT_LAYER,  // the layer is made: on to the next
    STOP,  // the run ends (check: its layers mean nothing)
};

// One run of rate allocation over the tile's layers, with the state the
// layers share: the tile's slope range, the check and its replayed trials,
// and whether a decision so far could depend on an uncoded pass.
class Allocation {
public:
    Allocation(const RateTile& target, uint8_t* output, int32_t capacity, SkipCheck* check)
        : target_(target), tile_(*target.tile), params_(*target.params), output_(output), capacity_(capacity),
          check_(check)
    {
    }

    bool Run()
    {
        if (params_.num_layers < 1 || params_.num_layers > MAX_LAYERS)
            TriggerEscape(Reason::INVALID_ARGUMENT, "a layer count outside 1 to 100");
        RequireBitPlanesFit(tile_);
        range_ = TileSlopeRange(tile_);
        bool partial = false;
        if (check_ != nullptr) {
            for (const PartialBlock& block : *check_->blocks) partial = partial || block.partial;
            if (!partial) check_ = nullptr;
        }
        // An uncertain decision does not end the run: it goes on with the
        // coded passes alone, to name every block an exact run may need at
        // once.
        uncertain_ = check_ != nullptr && !RangeIsCertain(*check_->blocks, range_, *check_);
        // Replaying needs the range of every pass, which the run that
        // recorded had too.
        replay_ = check_ != nullptr && !uncertain_ ? check_->replay : nullptr;
        empty_layer_ = EmptyLayerBytes(tile_, params_.coding_style);
        for (int32_t layer = 0; layer < params_.num_layers; ++layer) {
            if (AllocateLayer(layer) == Next::STOP) return false;
        }
        return !uncertain_;
    }

private:
    // Every layer after a layer's own costs at least its empty packets, which
    // the last budget must hold too: a layer whose budget is (nearly) that of
    // the last leaves them room, so that equal budgets make empty layers.
    int32_t LayerBudget(int32_t layer) const
    {
        const int32_t last = params_.num_layers - 1;
        const int64_t room = MinInt(params_.layer_budgets[last], capacity_) - (last - layer) * empty_layer_;
        return static_cast<int32_t>(
            std::clamp<int64_t>(room, INT32_MIN, MinInt(params_.layer_budgets[layer], capacity_)));
    }

    // With a check: whether every block's layer entry is what coding every
    // pass gives, the uncertain ones named.
    bool Certain(int32_t layer, double threshold)
    {
        if (check_ == nullptr) return true;
        const std::vector<PartialBlock>& blocks = *check_->blocks;
        size_t i = 0;
        bool all = true;
        ForEachBlock(tile_, [&](CodeBlock& block) {
            const size_t k = i++;
            if (k >= blocks.size() || blocks[k].block != &block) {
                check_->code_everything = true;
                all = false;
                return;
            }
            const int32_t c = block.encoder.num_passes_in_layers;
            const int32_t cut = c + (layer < block.encoder.layer_capacity ? block.encoder.layers[layer].num_passes : 0);
            if (CutIsCertain(blocks[k], cut, threshold)) return;
            all = false;
            check_->deepen.push_back(k);
        });
        return all;
    }

    // Whether the layer's packets at threshold fit budget (written: their
    // bytes), from a replayed trial where there is one.
    bool Fits(int32_t layer, int32_t budget, double threshold)
    {
        replayed_ = replay_ != nullptr && next_trial_ < replay_->size();
        if (replayed_) {
            const TrialOutcome outcome = (*replay_)[next_trial_++];
            written_ = outcome.written;
            return outcome.fit;
        }
        MakeTrialLayer(tile_, layer, threshold, steepest_);
        written_ = WriteTrialPackets(target_, layer, output_, budget);
        return written_ != PACKETS_DO_NOT_FIT;
    }

    static bool CloseEnough(const Bisection& b, int32_t budget)
    {
        return b.found && budget - b.best_bytes <= budget / CLOSE_ENOUGH_DIVISOR;
    }

    // A larger threshold takes fewer passes: move down while the packets
    // fit, up when they overflow.
    Bisection Bisect(int32_t layer, int32_t budget)
    {
        double upper = range_.largest;
        double lower = range_.smallest;
        Bisection b;
        for (int32_t step = 0; step < BISECTION_STEPS + REFINING_STEPS; ++step) {
            const double t = (upper + lower) * 0.5;
            // Refining stops when the layer is close, or when the bracket
            // holds no other double.
            if (step >= BISECTION_STEPS && (!b.found || CloseEnough(b, budget) || t >= upper || t <= lower)) break;
            const bool fit = Fits(layer, budget, t);
            if (!replayed_ && !Certain(layer, t)) uncertain_ = true;
            if (!replayed_ && !uncertain_ && replay_ != nullptr) {
                replay_->push_back(TrialOutcome{fit, written_});
                ++next_trial_;
            }
            if (fit) {
                upper = t;
                b.best = t;
                b.best_bytes = written_;
                b.found = true;
            } else {
                lower = t;
            }
        }
        return b;
    }

    // A layer no threshold's passes fit.
    Next NothingFits(int32_t layer, int32_t budget)
    {
        // A layer below the last whose budget holds not even the packets'
        // headers (a small tile charged with the main header, SOP markers)
        // stays empty: the layers above it carry its passes, and only the
        // last layer's budget is binding.
        if (layer + 1 < params_.num_layers) {
            MakeLayer(tile_, layer, std::numeric_limits<double>::infinity(), 0);
            if (!Certain(layer, std::numeric_limits<double>::infinity())) uncertain_ = true;
            MakeLayer(tile_, layer, std::numeric_limits<double>::infinity(), 1);
            return Next::NEXT_LAYER;
        }
        if (uncertain_) return Next::STOP;
        // The last layer stays empty when its packets fit with nothing in
        // them (the file of the headers alone).
        if (target_.coding_params->empty_last_layer && check_ != nullptr) {
            check_->code_everything = true;  // the exact run decides
            return Next::STOP;
        }
        if (target_.coding_params->empty_last_layer) {
            // Nothing at all: even passes that cost no bytes would cost
            // packet-header bits.
            ForEachBlock(tile_, [&](CodeBlock& block) {
                if (layer == 0) block.encoder.num_passes_in_layers = 0;
                if (layer >= block.encoder.layer_capacity)
                    TriggerEscape(Reason::INVALID_ARGUMENT, "a layer beyond the code-block layer records");
                block.encoder.layers[layer].num_passes = 0;
            });
            if (WriteTrialPackets(target_, layer, output_, budget) != PACKETS_DO_NOT_FIT) return Next::NEXT_LAYER;
        }
        TriggerEscape(Reason::BUDGET, "no layer fits its byte budget");
    }

    // Filling: the layer of the best threshold, then single blocks' next
    // hull steps, steepest first, each kept when the packets still fit.
    void Fill(int32_t layer, int32_t budget, Bisection& b)
    {
        std::priority_queue<FillCandidate> candidates;
        ForEachBlock(tile_, [&](CodeBlock& block) {
            const int32_t cut = block.encoder.num_passes_in_layers;
            FillCandidate next{&block, 0, 0.0};
            if (NextHullStep(block, cut, next.next_cut, next.slope)) candidates.push(next);
        });
        for (int32_t tried = 0; tried < FILLING_TRIALS && !candidates.empty() && !CloseEnough(b, budget); ++tried) {
            FillCandidate candidate = candidates.top();
            candidates.pop();
            CodeBlock& block = *candidate.block;
            const int32_t c = block.encoder.num_passes_in_layers - block.encoder.layers[layer].num_passes;
            const int32_t cut = block.encoder.num_passes_in_layers;
            SetBlockCut(block, layer, c, candidate.next_cut);
            written_ = WriteTrialPackets(target_, layer, output_, budget);
            if (written_ == PACKETS_DO_NOT_FIT) {
                SetBlockCut(block, layer, c, cut);  // too large: the block stays where it was
                continue;
            }
            b.best_bytes = written_;
            block.encoder.num_passes_in_layers = candidate.next_cut;
            if (NextHullStep(block, candidate.next_cut, candidate.next_cut, candidate.slope))
                candidates.push(candidate);
        }
    }

    Next AllocateLayer(int32_t layer)
    {
        const int32_t budget = LayerBudget(layer);
        written_ = 0;
        replayed_ = false;
        SteepestFromCuts(tile_, layer, steepest_);
        // Uncoded passes only add bytes: when the coded ones already
        // exceed the budget, so do all.
        if (check_ != nullptr && RemainingBytes(tile_, layer) <= budget) {
            check_->code_everything = true;
            return Next::STOP;
        }
        if (RemainingBytes(tile_, layer) <= budget && Fits(layer, budget, TAKE_EVERY_PASS)) {
            MakeLayer(tile_, layer, TAKE_EVERY_PASS, 1);
            return Next::NEXT_LAYER;
        }
        // A last layer that must take every pass is not cut to a threshold:
        // a lossless request either holds them all or fails.
        if (layer + 1 == params_.num_layers && target_.coding_params->last_layer_every_pass)
            TriggerEscape(Reason::BUDGET, "every coding pass of tile " + std::to_string(target_.tile_index) +
                                              " does not fit the " + std::to_string(budget) +
                                              " bytes of output left for it");
        Bisection b = Bisect(layer, budget);
        if (!b.found) return NothingFits(layer, budget);
        MakeLayer(tile_, layer, b.best, 1);
        if (CloseEnough(b, budget) || !target_.coding_params->fill_layers) return Next::NEXT_LAYER;
        if (check_ != nullptr && uncertain_) return Next::STOP;
        if (check_ != nullptr) {  // filling reads every block's next hull step
            check_->code_everything = true;
            return Next::STOP;
        }
        Fill(layer, budget, b);
        return Next::NEXT_LAYER;
    }

    const RateTile& target_;
    CodedTile& tile_;
    const TileParameters& params_;
    uint8_t* output_;
    int32_t capacity_;
    SkipCheck* check_;
    SlopeRange range_{};
    int64_t empty_layer_ = 0;
    bool uncertain_ = false;
    std::vector<double> steepest_;
    std::vector<TrialOutcome>* replay_ = nullptr;
    size_t next_trial_ = 0;
    // The last trial's packet bytes, and whether it was replayed.
    int32_t written_ = 0;
    bool replayed_ = false;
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
    return Allocation(target, output, capacity, check).Run();
}

}  // namespace korvax
