// The smallest file that reaches a PSNR: trial encodes and decodes.
#include "api/encode_parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "api/codec_state.h"

namespace korvax {

double PlanesPsnr(const Image& original, const std::vector<const SamplePlane*>& planes, const DecodedImage& decoded)
{
    double squared = 0.0, peak = 0.0;
    size_t n = 0;
    for (size_t c = 0; c < planes.size() && c < original.components.size() && c < decoded.components.size(); ++c) {
        const SamplePlane& a = *planes[c];
        const SamplePlane& b = decoded.components[c].samples;
        if (a.size() != b.size()) return 0.0;
        for (size_t i = 0; i < a.size(); ++i) {
            double d = double(a[i]) - b[i];
            squared += d * d;
        }
        n += a.size();
        peak = std::max(peak, std::ldexp(1.0, original.components[c].precision) - 1.0);
    }
    if (squared == 0.0) return INFINITY;
    return 10.0 * std::log10(peak * peak * double(n) / squared);
}

double Psnr(const Image& original, const DecodedImage& decoded)
{
    std::vector<const SamplePlane*> planes;
    for (const ImageComponent& component : original.components) planes.push_back(&component.samples);
    return PlanesPsnr(original, planes, decoded);
}

namespace {

// Every halving of the 9/7's steps adds about this much to what every pass
// gives (the quantisation noise falls by four), until the transforms'
// rounding is what is left.
constexpr double DB_PER_HALVING = 6.02;
// A halving that adds less than this has reached that floor.
constexpr double LEAST_GAIN_DB = 0.01;
constexpr int32_t MOST_FINER_STEPS = 24;

// One trial: settings on a copy of original (the encoder works in the
// image's planes), as a plain codestream; the PSNR of its decode, or -1
// when the budget holds nothing.
struct Trial {
    Outcome encoded;
    std::vector<uint8_t> codestream;
    double psnr = -1.0;
};

Trial Attempt(Codec& codec, const Image& original, const EncodeSettings& settings)
{
    Trial trial;
    Image image = original;
    trial.encoded = EncodeWithSettings(codec, image, settings, OutputFormat::CODESTREAM, trial.codestream);
    DecodedImage decoded;
    if (trial.encoded.Ok() && Decode(codec, trial.codestream, DecodeOptions{}, decoded).Ok())
        trial.psnr = Psnr(original, decoded);
    return trial;
}

std::string Decibels(double db)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dB", db);
    return text;
}

}  // namespace

// The trials are plain codestreams, whose sizes the bisection compares with
// its budgets (a JP2 file's boxes would add to every one); the file that
// reaches the target is put in the format at the end.
Outcome EncodeForPsnr(Codec& codec, const Image& original, EncodeSettings settings, OutputFormat format,
                      double target, std::vector<uint8_t>& best)
{
    best.clear();
    settings.layer_bytes.clear();
    settings.lossless_last_layer = false;
    Trial every = Attempt(codec, original, settings);
    if (!every.encoded.Ok()) return every.encoded;
    // The 9/7's steps set a ceiling on every pass: finer ones where it is
    // below the target, as many halvings at once as the shortfall asks.
    while (settings.irreversible && every.psnr < target && settings.finer_steps < MOST_FINER_STEPS) {
        EncodeSettings finer = settings;
        const int32_t more = std::max(1, static_cast<int32_t>((target - every.psnr) / DB_PER_HALVING));
        finer.finer_steps = std::min(MOST_FINER_STEPS, settings.finer_steps + more);
        Trial trial = Attempt(codec, original, finer);
        if (!trial.encoded.Ok() || trial.psnr < every.psnr + LEAST_GAIN_DB) break;
        settings = finer;
        every = std::move(trial);
    }
    if (every.psnr < target)
        return Outcome{Reason::LIMIT, "a PSNR of " + Decibels(target) + " is out of reach: every coding pass gives " +
                                          Decibels(every.psnr) +
                                          (settings.irreversible ? " at the finest 9/7 steps that help" : "")};
    std::vector<uint8_t> reached = std::move(every.codestream);
    int64_t high = static_cast<int64_t>(reached.size()), low = 64;
    while (high - low > std::max<int64_t>(16, high / 500)) {
        const int64_t middle = low + (high - low) / 2;
        settings.layer_bytes = {middle};
        Trial trial = Attempt(codec, original, settings);
        if (trial.psnr >= target) {
            high = static_cast<int64_t>(trial.codestream.size());
            reached = std::move(trial.codestream);
        } else {
            low = middle;
        }
    }
    best = InFormat(std::move(reached), format, original, settings.jp2);
    return Outcome{};
}

}  // namespace korvax
