// The encoder's byte targets as the front ends ask for them: rates, bits per
// pixel, a file size, a PSNR, lossless, and layers between them, made into
// the codestream's layer budgets in one place (a JP2 file's boxes taken from
// them, a rate's budget holding at least a small picture's headers), each
// checked once in the library's words.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "api/encode_parameters.h"
#include "korvax/encode.h"

namespace korvax {
namespace {

constexpr int64_t DEFAULT_RATE = 75;
constexpr double MAX_BPP = 1024.0;
constexpr double MAX_PSNR = 200.0;
constexpr int64_t MIN_SIZE = 64;
constexpr int64_t MAX_SIZE = INT32_MAX - 2;
constexpr int64_t END_MARKER_BYTES = 2;

Outcome Invalid(const char* setting, std::string text)
{
    Outcome outcome{Reason::INVALID_ARGUMENT, std::move(text)};
    outcome.setting = setting;
    return outcome;
}

// bpp with lossless: the bpp layers, then one of every pass left.
bool LosslessAfterBpp(const EncodeTargets& t)
{
    return t.lossless && !t.bpp.empty() && t.rates.empty() && t.size == 0 && t.psnr == 0.0;
}

// The whole file's target bytes of each layer before the layers between
// them; a 0 is the lossless layer.
Outcome TargetBytes(Codec& codec, const EncodeTargets& t, const Image& image, int64_t wrapper,
                    const EncodeSettings& settings, std::vector<int64_t>& targets)
{
    targets.clear();
    const int64_t width = int64_t{image.x1} - image.x0, height = int64_t{image.y1} - image.y0;
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    if (!t.bpp.empty()) {
        for (double b : t.bpp) targets.push_back(static_cast<int64_t>(std::floor(b * pixels / 8.0)));
        if (t.lossless) targets.push_back(0);
    } else if (t.size > 0) {
        targets.push_back(t.size);
    } else if (t.lossless) {
        targets.push_back(0);
    } else if (t.psnr <= 0.0) {
        const std::vector<int64_t> rates = t.rates.empty() ? std::vector<int64_t>{DEFAULT_RATE} : t.rates;
        for (int64_t r : rates) {
            if (static_cast<double>(r) * pixels / 600.0 > INT32_MAX) return Invalid("rates", "a target of at most 2 GiB");
            // The whole file's bytes: the codestream's of the rate's budget
            // (RateTarget) and the boxes around it.
            int64_t bytes = 0;
            if (Outcome o = RateTarget(codec, image, settings, static_cast<int32_t>(r), wrapper, bytes); !o.Ok())
                return o;
            targets.push_back(bytes + wrapper);
        }
    }
    return Outcome{};
}

// The whole file's bytes the last budgeted layer of applied settings allows
// (its codestream's and a JP2 file's boxes); 0 without a budget.
int64_t BudgetedFileBytes(const SourceImage& image, OutputFormat format, const EncodeSettings& settings)
{
    const int64_t wrapper = format == OutputFormat::JP2 ? Jp2WrapperBytes(image, settings.jp2) : 0;
    return settings.layer_bytes.empty() ? 0 : settings.layer_bytes.back() + wrapper;
}

}  // namespace

Outcome CheckEncodeTargets(const EncodeTargets& t, const EncodeSettings& settings)
{
    const int kinds = (t.rates.empty() ? 0 : 1) + (t.bpp.empty() ? 0 : 1) + (t.size != 0 ? 1 : 0) +
                      (t.psnr != 0.0 ? 1 : 0) + (t.lossless && !LosslessAfterBpp(t) ? 1 : 0);
    if (kinds > 1)
        return Invalid("targets", "a rate, bits per pixel, a size, a PSNR and lossless exclude each other (bits per "
                                  "pixel with lossless add a lossless last layer)");
    if (t.lossless && settings.irreversible)
        return Invalid("lossless", "lossless coding with the reversible 5/3 wavelet, not the irreversible 9/7");
    for (int64_t r : t.rates) {
        if (r < 1 || r > INT32_MAX) return Invalid("rates", "rates of 1 to 2^31 - 1");
    }
    for (size_t l = 0; l < t.bpp.size(); ++l) {
        if (!(t.bpp[l] > 0.0 && t.bpp[l] <= MAX_BPP))
            return Invalid("bpp", "bits per pixel above 0 and at most 1024");
        if (l > 0 && t.bpp[l] < t.bpp[l - 1]) return Invalid("bpp", "bits per pixel that do not fall from layer to layer");
    }
    if (t.size != 0 && (t.size < MIN_SIZE || t.size > MAX_SIZE)) return Invalid("size", "a size of 64 to 2^31 - 3 bytes");
    if (t.psnr != 0.0 && !(t.psnr > 0.0 && t.psnr <= MAX_PSNR)) return Invalid("psnr", "a PSNR above 0 and at most 200 dB");
    const size_t count = t.bpp.size() + t.rates.size() + (LosslessAfterBpp(t) ? 1 : 0);
    if (count > static_cast<size_t>(MAX_QUALITY_LAYERS)) return Invalid("layers", "at most 100 quality layers");
    if (t.layers != 0) {
        if (t.layers < 1 || t.layers > MAX_QUALITY_LAYERS) return Invalid("layers", "1 to 100 layers");
        if (t.psnr != 0.0) return Invalid("layers", "one layer with a PSNR target");
        if (LosslessAfterBpp(t)) return Invalid("layers", "one layer per bits-per-pixel value and a lossless last one");
        if (count > 1 && static_cast<size_t>(t.layers) != count)
            return Invalid("layers", "as many layers as targets (" + std::to_string(count) + ")");
    }
    return Outcome{};
}

Outcome ApplyTargets(Codec& codec, const EncodeTargets& t, const Image& image, int64_t wrapper,
                     EncodeSettings& settings)
{
    if (Outcome o = CheckEncodeTargets(t, settings); !o.Ok()) return o;
    settings.layer_bytes.clear();
    settings.lossless_last_layer = false;
    const double pixels = (static_cast<double>(image.x1) - image.x0) * (static_cast<double>(image.y1) - image.y0);
    std::vector<int64_t> targets;
    if (Outcome o = TargetBytes(codec, t, image, wrapper, settings, targets); !o.Ok()) return o;
    const char* kind = !t.bpp.empty() ? "bpp" : t.size != 0 ? "size" : "rates";
    for (int64_t target : targets) {
        if (target > INT32_MAX) return Invalid(kind, "a target of at most 2 GiB");
    }
    // The last bpp or size target must hold more than EOC (a layer below it
    // may hold nothing: it is an empty layer); a rate's holds the headers.
    if (!t.lossless && (!t.bpp.empty() || t.size != 0) && !targets.empty() && targets.back() <= END_MARKER_BYTES)
        return Invalid(kind, "a target that gives bytes at this size");
    // One target in several layers: each below it half the bytes of the
    // next (lossless counts from the bytes of the samples).
    if (t.layers > 1 && targets.size() == 1) {
        const int64_t top = targets[0] != 0 ? targets[0] : static_cast<int64_t>(pixels);
        std::vector<int64_t> layered;
        for (int32_t i = 1; i < t.layers; ++i) layered.push_back(std::max<int64_t>(1, top >> (t.layers - i)));
        layered.push_back(targets[0]);
        targets = std::move(layered);
    }
    // A last 0 is the layer of every pass left, after the budgeted ones.
    if (!targets.empty() && targets.back() == 0) {
        targets.pop_back();
        settings.lossless_last_layer = !targets.empty();
    }
    // A JP2 file's boxes count in its targets: the codestream gets what they
    // leave, a layer below the last budgeted one at least nothing.
    for (size_t l = 0; l < targets.size(); ++l) {
        const int64_t bytes = targets[l] - wrapper;
        settings.layer_bytes.push_back(l + 1 < targets.size() ? std::max<int64_t>(bytes, 0) : bytes);
    }
    if (!settings.layer_bytes.empty() && settings.layer_bytes.back() < END_MARKER_BYTES)
        return Outcome{Reason::BUDGET, "nothing fits the byte budget of " + std::to_string(targets.back()) + " bytes"};
    return Outcome{};
}

Outcome ApplyTargets(Codec& codec, const EncodeTargets& t, const SourceImage& source, OutputFormat format,
                     EncodeSettings& settings)
{
    Image image;  // the geometry alone: the samples are not read
    if (Outcome o = SourceGeometry(source, image); !o.Ok()) return o;
    const int64_t wrapper = format == OutputFormat::JP2 ? Jp2WrapperBytes(source, settings.jp2) : 0;
    return ApplyTargets(codec, t, image, wrapper, settings);
}

Outcome EncodeToTargets(Codec& codec, SourceImage& image, EncodeSettings settings, const EncodeTargets& targets,
                        OutputFormat format, std::vector<uint8_t>& file_bytes)
{
    file_bytes.clear();
    if (Outcome o = CheckEncodeSettings(settings); !o.Ok()) return o;
    Outcome outcome = ApplyTargets(codec, targets, image, format, settings);
    if (outcome.Ok())
        outcome = targets.psnr > 0.0 ? EncodeForPsnr(codec, image, std::move(settings), format, targets.psnr, file_bytes)
                                     : EncodeWithSettings(codec, image, settings, format, file_bytes);
    if (outcome.reason == Reason::BUDGET && !settings.layer_bytes.empty()) {
        int64_t smallest = 0;
        return BudgetRefusal(codec, image, format, settings, smallest);
    }
    return outcome;
}

Outcome BudgetRefusal(Codec& codec, const SourceImage& image, OutputFormat format, const EncodeSettings& settings,
                      int64_t& smallest_file_bytes)
{
    smallest_file_bytes = 0;
    const int64_t budget = BudgetedFileBytes(image, format, settings);
    std::string text = "nothing fits the byte budget of " + std::to_string(budget) + " bytes";
    // A budget above the smallest file refused still (a tile's share of it
    // too small for the tile's own headers) says no more.
    int64_t smallest = 0;
    if (!settings.layer_bytes.empty() && SmallestCodestreamBytes(codec, image, settings, smallest).Ok()) {
        const int64_t least = smallest + (budget - settings.layer_bytes.back());
        if (budget < least) {
            smallest_file_bytes = least;
            text += ": this picture's headers and empty packets alone take " + std::to_string(least) + " bytes";
        }
    }
    return Outcome{Reason::BUDGET, std::move(text)};
}

}  // namespace korvax
