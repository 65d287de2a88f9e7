/*
 * Builds the picture of a case, writes it as an input file, and works out the samples an encoder
 * should then receive. MakeSource fills one plane per component, from a photo or a synthetic
 * pattern, drawing on a single random generator seeded by the case, so the order of the draws is
 * part of the result. WriteInput serialises those planes, and for a JPEG it also overwrites them
 * with the decoded samples. CodedPicture therefore has to be called after WriteInput, on the same
 * picture, or it would start from samples the file does not hold.
 */
#include "picture.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image_io.h"
#include "jpeg_writer.h"
#include "random.h"

namespace korvax::campaign {
namespace {

// Both ends are included: high is the largest sample value, not one past it.
struct Range {
    int32_t low, high;
};

// 8 bits give -128 to 127 signed and 0 to 255 unsigned. The shifts are done in 32-bit int, so an
// unsigned depth has to stay at 30 or less.
Range SampleRange(int32_t bits, bool is_signed)
{
    if (is_signed) return {-(1 << (bits - 1)), (1 << (bits - 1)) - 1};
    return {0, (1 << bits) - 1};
}

// Takes 64 bits so that a sum that left the range is brought back before it is narrowed.
int32_t Clamp(int64_t v, Range r) { return int32_t(std::clamp<int64_t>(v, r.low, r.high)); }

// Expects s already sized to width * height and writes it row by row. The generator carries on
// from one component to the next, so planes of one picture differ; the component number itself
// matters only to the checker.
void FillSynthetic(const Case& c, Rng& rng, int32_t component, Range r, std::vector<int32_t>& s)
{
    const int32_t w = c.width, h = c.height;
    switch (c.source) {
    case Source::NOISE:
        for (int32_t& v : s) v = int32_t(rng.Range(r.low, r.high));
        break;
    case Source::FLAT: {
        // The two extremes get a fifth of the draws each, since a random value would seldom hit
        // them at high precision.
        const double pick = rng.Unit();
        const int32_t value = pick < 0.2 ? r.low : pick < 0.4 ? r.high : int32_t(rng.Range(r.low, r.high));
        std::fill(s.begin(), s.end(), value);
        break;
    }
    case Source::GRADIENT:
    case Source::TEXTURE: {
        const double ax = rng.Unit() * 2 - 1, ay = rng.Unit() * 2 - 1, curve = 0.5 + rng.Unit() * 2;
        // The small term keeps the division below defined when both slopes are zero.
        const double span = std::abs(ax) * w + std::abs(ay) * h + 1e-9;
        // One 64th of the range, but at least one level: about 4 levels at 8 bits.
        const double amplitude = c.source == Source::TEXTURE ? std::max(1.0, (double(r.high) - r.low) / 64) : 0;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                // A negative slope is shifted up so that f stays within 0 to 1. With ax = -1, ay =
                // 0 and w = 100, x = 0 gives 1 and x = 99 gives 0.01.
                double f = (ax * x + ay * y + (ax < 0 ? -ax * w : 0) + (ay < 0 ? -ay * h : 0)) / span;
                f = std::pow(std::clamp(f, 0.0, 1.0), curve);
                // Drawn for a gradient too, where the amplitude is 0, so both sources use up the
                // same number of draws per sample.
                const double noise = amplitude * (rng.Unit() - 0.5) * 2;
                s[size_t(y) * w + x] = Clamp(int64_t(r.low + f * (double(r.high) - r.low) + noise), r);
            }
        }
        break;
    }
    case Source::BLOCKS: {
        std::fill(s.begin(), s.end(), int32_t(rng.Range(r.low, r.high)));
        const int32_t count = int32_t(rng.Range(2, 12));
        for (int32_t i = 0; i < count; ++i) {
            const int32_t x0 = int32_t(rng.Range(0, w - 1)), y0 = int32_t(rng.Range(0, h - 1));
            // x1 and y1 are exclusive and start one past x0 and y0, so a block covers at least one
            // sample. Later blocks paint over earlier ones.
            const int32_t x1 = int32_t(rng.Range(x0 + 1, w)), y1 = int32_t(rng.Range(y0 + 1, h));
            const int32_t value = rng.Chance(0.3) ? (rng.Chance(0.5) ? r.low : r.high) : int32_t(rng.Range(r.low, r.high));
            // The end is taken as the last sample plus one, because indexing s at x1 itself would
            // run past the vector when the block touches the bottom right corner.
            for (int32_t y = y0; y < y1; ++y) std::fill(&s[size_t(y) * w + x0], &s[size_t(y) * w + x1 - 1] + 1, value);
        }
        break;
    }
    case Source::CHECKER: {
        // A shift, not a length: 0 gives squares of one sample, 3 gives squares of 8.
        const int32_t period = int32_t(rng.Range(0, 3));
        const int32_t a = rng.Chance(0.5) ? r.low : int32_t(rng.Range(r.low, r.high));
        const int32_t b = rng.Chance(0.5) ? r.high : int32_t(rng.Range(r.low, r.high));
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) s[size_t(y) * w + x] = (((x >> period) + (y >> period) + component) & 1) ? a : b;
        }
        break;
    }
    case Source::PHOTO: break;
    }
}

// The crop of a photo, mirrored where the case is larger than the photo.
void FillPhoto(const Case& c, const Photo& photo, Rng& rng, int32_t component, Range r, std::vector<int32_t>& s)
{
    // Reflects with the edge sample repeated: for a width of 4, x = 4 reads 3, x = 7 reads 0 and x
    // = 8 starts again at 0. Coordinates must not be negative, as % would keep their sign.
    auto at = [&](int64_t x, int64_t y, int32_t channel) {
        const int64_t pw = photo.width, ph = photo.height;
        x %= 2 * pw, y %= 2 * ph;
        if (x >= pw) x = 2 * pw - 1 - x;
        if (y >= ph) y = 2 * ph - 1 - y;
        return photo.rgb[size_t((y * pw + x) * 3 + channel)];
    };
    // A photo of 100 columns and a case of 40 leave 61 positions, 0 to 60. The first branch also
    // keeps the divisor from reaching zero or below when the case is larger.
    const int64_t x0 = c.width >= photo.width ? 0 : c.crop_x % (photo.width - c.width + 1);
    const int64_t y0 = c.height >= photo.height ? 0 : c.crop_y % (photo.height - c.height + 1);
    const int32_t bits = c.file_bits, extra = bits > 8 ? bits - 8 : 0;
    for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
            int32_t v;
            if (component == 3 || (component == 1 && c.components == 2)) {
                v = int32_t(255 * (x + y) / std::max(1, c.width + c.height - 2));  // alpha: a smooth ramp
            } else if (c.components <= 2) {
                // The weights add up to 8, so white stays 255.
                v = (2 * at(x0 + x, y0 + y, 0) + 5 * at(x0 + x, y0 + y, 1) + at(x0 + x, y0 + y, 2)) / 8;
            } else {
                v = at(x0 + x, y0 + y, component);
            }
            // 8-bit values to the precision; finer ones get the low bits
            // a camera's noise would give them.
            int64_t scaled = (int64_t{v} * ((int64_t{1} << bits) - 1) + 127) / 255;
            // At 12 bits this adds -8 to 7, which can pass either end of the range; the clamp
            // below brings it back.
            if (extra > 0) scaled += rng.Range(0, (1 << extra) - 1) - (1 << (extra - 1));
            // Adding r.low moves the unsigned scale to a signed one: at 8 bits 0 becomes -128 and
            // 255 becomes 127.
            s[size_t(y) * c.width + x] = Clamp(scaled + r.low, r);
        }
    }
}

// Maps full scale to full scale, rounded to nearest: from 10 to 8 bits, 1023 gives 255 and 512
// gives 128. The rounding holds for values of zero and above.
int32_t RescaleUnsigned(int32_t v, int32_t from_bits, int32_t to_bits)
{
    const int64_t from = (int64_t{1} << from_bits) - 1, to = (int64_t{1} << to_bits) - 1;
    return int32_t((v * to + from / 2) / from);
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) error = "cannot write " + path;
    return bool(out);
}

// High byte first, as both PGX with its ML mark and PNM want it. The masks keep the two's
// complement bits of a negative sample.
void PutSample(std::vector<uint8_t>& bytes, int32_t v, bool wide)
{
    if (wide) bytes.push_back(uint8_t((v >> 8) & 0xFF));
    bytes.push_back(uint8_t(v & 0xFF));
}

}  // namespace

std::vector<Photo> LoadPhotos(const std::string& folder)
{
    std::vector<Photo> photos;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return photos;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".ppm") paths.push_back(entry.path());
    }
    // Directory order is unspecified, and a case picks its photo by index, so without the sort one
    // seed could give different pictures on different machines.
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        tool::Raster raster;
        std::string error;
        // Files that do not fit are skipped without a message, and the maxval test is what lets
        // the samples be stored as bytes below.
        if (!tool::DecodePnm(bytes, raster, error) || raster.channels != 3 || raster.maxval != 255) continue;
        Photo photo;
        photo.name = path.filename().string();
        photo.width = raster.width, photo.height = raster.height;
        photo.rgb.assign(raster.samples.begin(), raster.samples.end());
        photos.push_back(std::move(photo));
    }
    return photos;
}

Picture MakeSource(const Case& c, const std::vector<Photo>& photos)
{
    Rng rng(Mix64(c.seed ^ 0x5A17u));
    Picture p;
    p.width = c.width, p.height = c.height;
    const Range r = SampleRange(c.file_bits, c.is_signed);
    for (int32_t k = 0; k < c.components; ++k) {
        Plane plane;
        plane.precision = c.file_bits;
        plane.is_signed = c.is_signed;
        plane.samples.assign(size_t(c.Pixels()), 0);
        if (c.source == Source::PHOTO && !photos.empty())
            FillPhoto(c, photos[size_t(c.photo) % photos.size()], rng, k, r, plane.samples);
        else if (c.source == Source::PHOTO) {  // no photos here: a texture stands in
            Case stand_in = c;
            stand_in.source = Source::TEXTURE;
            FillSynthetic(stand_in, rng, k, r, plane.samples);
        } else
            FillSynthetic(c, rng, k, r, plane.samples);
        p.planes.push_back(std::move(plane));
    }
    return p;
}

bool WriteInput(const Case& c, Picture& source, const std::string& path, std::string& error)
{
    const size_t pixels = size_t(source.width) * size_t(source.height);
    if (c.input == InputFile::PGX) {
        // PGX holds a single component, so the first plane is the whole picture here.
        const Plane& plane = source.planes[0];
        char header[96];
        std::snprintf(header, sizeof header, "PG ML %c%d %d %d\n", plane.is_signed ? '-' : '+', plane.precision,
                      source.width, source.height);
        std::vector<uint8_t> bytes(header, header + std::char_traits<char>::length(header));
        for (int32_t v : plane.samples) PutSample(bytes, v, plane.precision > 8);
        return WriteBytes(path, bytes, error);
    }
    if (c.input == InputFile::PNM) {
        const int32_t maxval = (1 << c.file_bits) - 1;
        const std::string header = std::string(c.components == 1 ? "P5" : "P6") + "\n" + std::to_string(source.width) +
                                   " " + std::to_string(source.height) + "\n" + std::to_string(maxval) + "\n";
        std::vector<uint8_t> bytes(header.begin(), header.end());
        for (size_t i = 0; i < pixels; ++i) {
            // PNM interleaves the samples of a pixel, while the picture keeps whole planes.
            for (const Plane& plane : source.planes) PutSample(bytes, plane.samples[i], maxval > 255);
        }
        return WriteBytes(path, bytes, error);
    }
    tool::Raster raster;
    raster.width = source.width, raster.height = source.height;
    raster.channels = c.components;
    raster.bit_depth = c.file_bits;
    raster.maxval = (1 << c.file_bits) - 1;
    raster.samples.resize(pixels * size_t(c.components));
    for (size_t i = 0; i < pixels; ++i) {
        for (int32_t k = 0; k < c.components; ++k) raster.samples[i * c.components + k] = uint16_t(source.planes[k].samples[i]);
    }
    std::vector<uint8_t> bytes;
    if (c.input == InputFile::JPEG) {
        std::vector<uint8_t> eight(raster.samples.begin(), raster.samples.end());
        bytes = test::WriteJpegFile(raster.width, raster.height, raster.channels, eight.data(), c.jpeg_quality);
        tool::Raster back;
        // The size and channel checks come before the copy below, which indexes the decoded
        // samples by the source's dimensions.
        if (!tool::DecodeJpeg(bytes, back, error) || back.channels != c.components || back.width != source.width ||
            back.height != source.height)
            return error = "the JPEG written does not read back: " + error, false;
        for (size_t i = 0; i < pixels; ++i) {
            for (int32_t k = 0; k < c.components; ++k) source.planes[k].samples[i] = back.samples[i * c.components + k];
        }
    } else if (!(c.input == InputFile::TIFF ? tool::EncodeTiff(raster, bytes, error)
                                              : tool::EncodePng(raster, bytes, error))) {
        return false;
    }
    return WriteBytes(path, bytes, error);
}

Picture CodedPicture(const Case& c, const Picture& source)
{
    Picture coded = source;
    if (c.FramePath()) {
        // Three colour channels (grey repeated, alpha dropped) of 8 or 16
        // bits: --bits, else the file's sample size.
        const int32_t bits = c.bits != 0 ? c.bits : (c.file_bits > 8 ? 16 : 8);
        const int32_t colours = c.components <= 2 ? 1 : 3;
        coded.planes.clear();
        for (int32_t k = 0; k < 3; ++k) {
            // Grey, with or without alpha, repeats plane 0 three times; with four components the
            // loop ends before the alpha plane.
            Plane plane = source.planes[size_t(colours == 1 ? 0 : k)];
            for (int32_t& v : plane.samples) v = RescaleUnsigned(v, c.file_bits, bits);
            plane.precision = bits;
            coded.planes.push_back(std::move(plane));
        }
        return coded;
    }
    if (c.bits == 0) return coded;
    for (Plane& plane : coded.planes) {
        if (plane.precision == c.bits) continue;
        for (int32_t& v : plane.samples) {
            // Signed samples scale by powers of two, so zero stays zero: from 8 to 10 bits -128
            // becomes -512. Narrowing rounds down, so -3 less one bit is -2.
            if (plane.is_signed)
                v = c.bits >= plane.precision ? v * (1 << (c.bits - plane.precision)) : v >> (plane.precision - c.bits);
            else
                v = RescaleUnsigned(v, plane.precision, c.bits);
        }
        // Set after the loop, which still needs the old precision.
        plane.precision = c.bits;
    }
    return coded;
}

}  // namespace korvax::campaign
