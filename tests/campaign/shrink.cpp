#include "shrink.h"

#include <algorithm>

namespace korvax::campaign {
namespace {

// Keeps the crop inside a smaller picture and the reduction within its levels.
void Fit(Case& c)
{
    c.width = std::max(1, c.width), c.height = std::max(1, c.height);
    if (c.has_region) {
        const int64_t x0 = c.OriginX(), y0 = c.OriginY();
        c.region_x = std::clamp<int64_t>(c.region_x, x0, x0 + c.width - 1);
        c.region_y = std::clamp<int64_t>(c.region_y, y0, y0 + c.height - 1);
        c.region_w = std::clamp<int64_t>(c.region_w, 1, x0 + c.width - c.region_x);
        c.region_h = std::clamp<int64_t>(c.region_h, 1, y0 + c.height - c.region_y);
    }
    c.reduce = std::min(c.reduce, c.Levels());
    if (c.decode_layers >= c.Layers()) c.decode_layers = 0;
    if (c.tile_x0 > c.OriginX() || c.tile_y0 > c.OriginY()) c.tile_x0 = c.tile_y0 = -1;
}

// The simpler neighbours of c, the likeliest to help first.
std::vector<Case> Candidates(const Case& c)
{
    std::vector<Case> out;
    auto add = [&](auto change) {
        Case n = c;
        change(n);
        Fit(n);
        if (CaseText(n) != CaseText(c)) out.push_back(n);
    };
    // The picture.
    add([](Case& n) { n.width = (n.width + 1) / 2, n.height = (n.height + 1) / 2; });
    add([](Case& n) { n.width = (n.width + 1) / 2; });
    add([](Case& n) { n.height = (n.height + 1) / 2; });
    if (c.components > 1)
        add([](Case& n) { n.components = 1; });
    if (c.components == 4 || c.components == 2) add([](Case& n) { n.components -= 1; });
    for (Source s : {Source::FLAT, Source::GRADIENT, Source::NOISE}) {
        if (c.source != s && c.source != Source::FLAT) add([s](Case& n) { n.source = s; });
    }
    if (c.bits != 0 && ((c.input != InputFile::PNG && c.input != InputFile::TIFF) || c.components == 1 ||
                        c.components == 3 || c.Bits() == 8 || c.Bits() == 16))
        add([](Case& n) {
            n.file_bits = n.Bits(), n.bits = 0;
            if ((n.input == InputFile::PNG || n.input == InputFile::TIFF || n.input == InputFile::JPEG) &&
                n.file_bits != 8 && n.file_bits != 16)
                n.input = InputFile::PNM;
        });
    if (c.is_signed) add([](Case& n) { n.is_signed = false; });
    if (c.input != InputFile::PNM && (c.components == 1 || c.components == 3) && !c.is_signed)
        add([](Case& n) { n.input = InputFile::PNM; });
    if (c.input == InputFile::TIFF) add([](Case& n) { n.input = InputFile::PNG; });
    // The options.
    if (c.levels > 0) {
        add([](Case& n) { n.levels = n.levels / 2; });
        add([](Case& n) { n.levels -= 1; });
    }
    if (c.levels >= 0) add([](Case& n) { n.levels = -1; });
    if (c.block_w >= 0) add([](Case& n) { n.block_w = n.block_h = -1; });
    if (!c.precincts.empty()) {
        add([](Case& n) { n.precincts.clear(); });
        if (c.precincts.size() > 1) add([](Case& n) { n.precincts.pop_back(); });
        if (c.precincts.size() > 1) add([](Case& n) { n.precincts.erase(n.precincts.begin()); });
    }
    if (c.tile_w > 0) {
        add([](Case& n) { n.tile_w = n.tile_h = 0, n.tile_x0 = n.tile_y0 = -1; });
        // Larger tiles, up to one over the picture.
        if (c.tile_w < c.OriginX() + c.width)
            add([](Case& n) { n.tile_w = std::min(2 * n.tile_w, n.OriginX() + n.width); });
        if (c.tile_h < c.OriginY() + c.height)
            add([](Case& n) { n.tile_h = std::min(2 * n.tile_h, n.OriginY() + n.height); });
    }
    if (c.tile_x0 >= 0) add([](Case& n) { n.tile_x0 = n.tile_y0 = -1; });
    if (c.origin_x >= 0) {
        add([](Case& n) { n.origin_x = n.origin_y = -1, n.tile_x0 = n.tile_y0 = -1, n.has_region = false; });
        add([](Case& n) { n.origin_x /= 2, n.origin_y /= 2; });
    }
    if (c.order >= 0) add([](Case& n) { n.order = -1; });
    for (int32_t bit = 0; bit < 6; ++bit) {
        if (c.styles & (1 << bit)) add([bit](Case& n) { n.styles &= ~(1 << bit); });
    }
    if (c.guard_bits >= 0) add([](Case& n) { n.guard_bits = -1; });
    if (c.no_mct) add([](Case& n) { n.no_mct = false; });
    if (c.sop) add([](Case& n) { n.sop = false; });
    if (c.eph) add([](Case& n) { n.eph = false; });
    if (c.tlm) add([](Case& n) { n.tlm = false; });
    if (c.plt) add([](Case& n) { n.plt = false; });
    if (c.bpp.size() > 1) {
        add([](Case& n) { n.bpp.erase(n.bpp.begin()); });
        add([](Case& n) { n.bpp.erase(n.bpp.end() - 2); });
    }
    if (c.lossless_last) add([](Case& n) { n.lossless_last = false; });
    if (c.irreversible && c.budget != Budget::LOSSLESS) add([](Case& n) { n.irreversible = false; });
    if (c.output != Output::J2K) add([](Case& n) { n.output = Output::J2K; });
    // Finer steps of the picture's size, once the options are as few as
    // they go.
    add([](Case& n) { n.width -= n.width / 4; });
    add([](Case& n) { n.height -= n.height / 4; });
    add([](Case& n) { n.width -= 1; });
    add([](Case& n) { n.height -= 1; });
    // The decodes.
    if (c.encode_threads != 1) add([](Case& n) { n.encode_threads = 1; });
    if (c.memory_limit_mib != 0) add([](Case& n) { n.memory_limit_mib = 0; });
    if (c.decode_layers != 0) add([](Case& n) { n.decode_layers = 0; });
    if (c.has_region) add([](Case& n) { n.has_region = false; });
    if (c.reduce > 0) add([](Case& n) { n.reduce = 0; });
    if (c.tool_output != 0) add([](Case& n) { n.tool_output = 0; });
    if (c.whole) add([](Case& n) { n.whole = false; });
    return out;
}

}  // namespace

ShrinkResult Shrink(const Case& failing, const Outcome& outcome, const std::function<Outcome(const Case&)>& run,
                    int32_t max_runs)
{
    ShrinkResult result{failing, outcome, 0, 0};
    for (bool progress = true; progress && result.runs < max_runs;) {
        progress = false;
        for (const Case& candidate : Candidates(result.smallest)) {
            if (result.runs >= max_runs) break;
            result.runs++;
            const Outcome o = run(candidate);
            if (o.verdict == Verdict::FAIL && o.check == outcome.check) {
                result.smallest = candidate;
                result.outcome = o;
                result.steps++;
                progress = true;
                break;
            }
        }
    }
    return result;
}

}  // namespace korvax::campaign
