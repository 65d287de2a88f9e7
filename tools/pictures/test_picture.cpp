// The scene of the test picture: its colours at every point of the unit
// square, then sampled, converted and given noise.
#include "test_picture.h"

#include <algorithm>
#include <cmath>

namespace korvax::pictures {
namespace {

constexpr double PI = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

Rgb Mix(const Rgb& a, const Rgb& b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// Small deterministic generator for the noise (xorshift32).
struct Noise {
    uint32_t state;
    explicit Noise(uint32_t seed) : state(seed != 0 ? seed : 0x9E3779B9u) {}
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

// Noise of the same spread as Noise's from the position alone.
int32_t NoiseAt(int64_t x, int64_t y, int32_t c)
{
    uint32_t h = static_cast<uint32_t>(x * 73856093u) ^ static_cast<uint32_t>(y * 19349663u) ^
                 static_cast<uint32_t>(c * 83492791u);
    h = (h ^ (h >> 13)) * 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int32_t>(h % 3) + static_cast<int32_t>((h >> 8) % 3) - 2;
}

// The channels of a pixel from the scene's colour: RGB, grey, and an opacity
// ramp from 60 % at the left to all at the right for 2 and 4 channels.
void PixelChannels(const Rgb& c, double u, int32_t channels, double out[4])
{
    const double grey = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
    const double opacity = 255.0 * (0.6 + 0.4 * u);
    switch (channels) {
    case 1: out[0] = grey; break;
    case 2: out[0] = grey, out[1] = opacity; break;
    case 4: out[0] = c.r, out[1] = c.g, out[2] = c.b, out[3] = opacity; break;
    default: out[0] = c.r, out[1] = c.g, out[2] = c.b; break;
    }
}

// An 8-bit value and its noise at bits bits: 8 bits as they are, others
// scaled from the 0-255 range.
uint16_t Sample(double value, int32_t noise, int32_t bits)
{
    const int64_t top = (int64_t{1} << bits) - 1;
    const int64_t v = bits == 8 ? std::lround(value) + noise : std::llround((value + noise) * double(top) / 255.0);
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, top));
}

// A position of the 1024 x 768 scene repeated and mirrored.
double Mirrored(int64_t at, int64_t period)
{
    const int64_t phase = at % (2 * period);
    return static_cast<double>(phase < period ? phase : 2 * period - 1 - phase);
}

}  // namespace

std::vector<uint16_t> TestPicture(const PictureShape& shape)
{
    const int32_t width = shape.width, height = shape.height;
    const int32_t channels = std::clamp(shape.channels, 1, 4);
    const int32_t bits = std::clamp(shape.bits, 1, 16);
    std::vector<uint16_t> samples(static_cast<size_t>(width) * static_cast<size_t>(height) * channels);
    if (samples.empty()) return samples;
    const double aspect = static_cast<double>(width) / height;
    const double pixel = 1.0 / height;
    Noise noise(shape.seed);
    size_t i = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width;
            double values[4];
            PixelChannels(Scene(u, (y + 0.5) / height, aspect, pixel), u, channels, values);
            for (int32_t c = 0; c < channels; ++c) samples[i++] = Sample(values[c], noise.Next(), bits);
        }
    }
    return samples;
}

void TestPictureWindow(int64_t x0, int64_t y0, int32_t width, int32_t height, int32_t channels, uint8_t* samples)
{
    constexpr int64_t PERIOD_WIDTH = 1024, PERIOD_HEIGHT = 768;
    channels = std::clamp(channels, 1, 4);
    const double aspect = static_cast<double>(PERIOD_WIDTH) / PERIOD_HEIGHT;
    const double pixel = 1.0 / PERIOD_HEIGHT;
    size_t i = 0;
    for (int64_t y = y0; y < y0 + height; ++y) {
        const double v = (Mirrored(y, PERIOD_HEIGHT) + 0.5) / PERIOD_HEIGHT;
        for (int64_t x = x0; x < x0 + width; ++x) {
            const double u = (Mirrored(x, PERIOD_WIDTH) + 0.5) / PERIOD_WIDTH;
            double values[4];
            PixelChannels(Scene(u, v, aspect, pixel), u, channels, values);
            for (int32_t c = 0; c < channels; ++c)
                samples[i++] = static_cast<uint8_t>(Sample(values[c], NoiseAt(x, y, c), 8));
        }
    }
}

}  // namespace korvax::pictures
