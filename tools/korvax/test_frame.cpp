// The built-in test frame of `korvax demo`: a made-up scene with what makes
// photographs hard to code — smooth gradients (sky, shading), sharp edges
// (shapes, thin lines), fine texture (a zone plate, a woven patch) and a
// little sensor noise — generated, so it needs no file.
#include "test_frame.h"

#include <algorithm>
#include <cmath>

namespace korvax::tool {
namespace {

constexpr double PI = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

Rgb Mix(const Rgb& a, const Rgb& b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Small deterministic generator for the noise (xorshift32).
struct Noise {
    uint32_t state = 0x9E3779B9u;
    int32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // -2 .. 2, peaked at 0: the sum of two values -1 .. 1
        return static_cast<int32_t>(state % 3) + static_cast<int32_t>((state >> 8) % 3) - 2;
    }
};

// The scene at (u, v), both 0 .. 1 over the frame; aspect keeps circles round.
Rgb Scene(double u, double v, double aspect, double pixel)
{
    // Sky: a vertical gradient, warmer towards a sun glow at the upper right.
    Rgb sky_top{40, 80, 160};
    Rgb sky_low{190, 210, 235};
    Rgb colour = Mix(sky_top, sky_low, v / 0.6);
    double glow = std::exp(-(((u - 0.8) * (u - 0.8)) * aspect * aspect + (v - 0.15) * (v - 0.15)) * 18.0);
    colour = Mix(colour, {255, 230, 170}, std::min(1.0, glow));

    // Ground below a gently curved horizon, shaded towards the bottom.
    double horizon = 0.6 + 0.03 * std::sin(u * 2 * PI * 1.5);
    if (v > horizon) {
        double t = (v - horizon) / (1.0 - horizon);
        colour = Mix({110, 140, 70}, {50, 70, 30}, t);
        // Furrows that converge: a texture whose frequency rises with depth.
        double furrow = 0.5 + 0.5 * std::sin((u - 0.5) / (0.05 + t) * 40.0);
        colour = Mix(colour, {80, 60, 40}, 0.25 * furrow);
    }

    // A disc with a soft shading and a hard rim.
    double dx = (u - 0.25) * aspect;
    double dy = v - 0.42;
    double d = std::sqrt(dx * dx + dy * dy);
    if (d < 0.16) {
        double shade = 1.0 - 0.6 * (dx + dy + 0.16) / 0.32;
        colour = Mix({230, 60, 40}, {90, 10, 10}, std::clamp(1.0 - shade, 0.0, 1.0));
    }

    // A house-like block: flat colours, hard edges, a window grid of thin lines.
    if (u > 0.55 && u < 0.78 && v > 0.40 && v < 0.75) {
        colour = {205, 195, 170};
        double wu = (u - 0.58) / 0.17;
        double wv = (v - 0.45) / 0.12;
        if (wu > 0 && wu < 1 && wv > 0 && wv < 1) {
            colour = {60, 90, 120};
            double fu = std::fmod(wu * 4, 1.0);
            double fv = std::fmod(wv * 3, 1.0);
            if (fu < 0.06 || fv < 0.08) colour = {240, 240, 240};
        }
    }
    // Its roof: a triangle, an edge at an angle.
    if (v > 0.28 && v <= 0.40 && std::abs(u - 0.665) < (v - 0.28) / 0.12 * 0.13) colour = {120, 40, 30};

    // A zone plate: rings whose frequency rises to the pixel pitch.
    double zx = (u - 0.12) * aspect;
    double zy = v - 0.82;
    double zr2 = zx * zx + zy * zy;
    if (zr2 < 0.11 * 0.11) {
        double k = PI / (2 * 0.11 * pixel);
        double ring = 0.5 + 0.5 * std::cos(k * zr2);
        colour = Mix({20, 20, 20}, {235, 235, 235}, ring);
    }

    // A woven patch: fine two-colour texture with a diagonal twill.
    if (u > 0.84 && u < 0.97 && v > 0.66 && v < 0.94) {
        double su = u / pixel;
        double sv = v / pixel;
        double warp = 0.5 + 0.5 * std::sin(su * 1.3);
        double weft = 0.5 + 0.5 * std::sin(sv * 1.3 + su * 0.35);
        colour = Mix({170, 30, 90}, {240, 200, 60}, 0.5 * warp + 0.5 * weft);
    }

    // Thin lines of one pixel at several angles.
    for (int i = 0; i < 5; ++i) {
        double angle = 0.15 + i * 0.12;
        double dist = std::abs((u - 0.40) * aspect * std::sin(angle) + (v - 0.95) * std::cos(angle));
        if (dist < pixel * 0.6 && v > 0.78 && u > 0.40 && u < 0.80) colour = {250, 250, 250};
    }
    return colour;
}

}  // namespace

Raster MakeTestFrame(int32_t width, int32_t height)
{
    Raster frame;
    frame.width = width;
    frame.height = height;
    frame.channels = 3;
    frame.bit_depth = 8;
    frame.maxval = 255;
    frame.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    double aspect = static_cast<double>(width) / height;
    double pixel = 1.0 / height;
    Noise noise;
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            Rgb c = Scene((x + 0.5) / width, (y + 0.5) / height, aspect, pixel);
            const double channels[3] = {c.r, c.g, c.b};
            for (double value : channels) {
                long v = std::lround(value) + noise.Next();
                frame.samples[i++] = static_cast<uint16_t>(std::clamp(v, 0L, 255L));
            }
        }
    }
    return frame;
}

double PeakSignalToNoise(const Raster& a, const Raster& b)
{
    if (a.samples.size() != b.samples.size() || a.samples.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.samples.size(); ++i) {
        double d = static_cast<double>(a.samples[i]) - b.samples[i];
        sum += d * d;
    }
    if (sum == 0.0) return INFINITY;
    double mse = sum / static_cast<double>(a.samples.size());
    double peak = static_cast<double>(a.maxval);
    return 10.0 * std::log10(peak * peak / mse);
}

}  // namespace korvax::tool
