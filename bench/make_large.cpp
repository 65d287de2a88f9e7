// Writes a large tiled RGB codestream without ever holding the image: every
// tile of the test picture (its window at the tile) is encoded on its own as a
// one-tile codestream with the same coding parameters, and the tiles'
// tile-parts are stitched behind one main header whose SIZ has the whole
// image and the tile size (each tile-part's Isot renumbered). With --check
// the stitched file is decoded whole (and tile row by tile row) and compared
// with the independent decode of every tile's own codestream: only for
// sizes that fit in memory.
//
// With an OUTPUT ending in .ppm or .pgm it writes the same pattern as a
// picture instead, row by row (the input of large encodes): 8-bit RGB, or
// grey (the test picture's grey) with --bits 16 scaled to 16 bits.
//
// Usage: korvax_make_large SIZE OUTPUT.j2k [--bpp B] [--tile T] [--reverse] [--check]
//        korvax_make_large SIZE|WxH OUTPUT.ppm|OUTPUT.pgm [--bits 16]
//   SIZE: the side of the square image (a multiple of the tile side T, 1024
//   by default); B: bits per pixel of every tile (1 by default); --reverse
//   writes the tiles last first (a reader must gather them in any order).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korvax/decode.h"
#include "korvax/encode.h"
#include "test_picture.h"

namespace {

using korvax::DecodedImage;

constexpr int32_t MARKER_SIZ = 0xFF51;
constexpr int32_t MARKER_SOT = 0xFF90;
constexpr int32_t MARKER_EOC = 0xFFD9;

struct Job {
    int64_t size = 0;
    int64_t height = 0;  // pictures only: WxH (0: square)
    int32_t bits = 8;  // pictures only
    int32_t tile = 1024;
    double bpp = 1.0;
    bool reverse = false;
    bool check = false;
    std::string output;
};

uint32_t Read(const std::vector<uint8_t>& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + i);
    return v;
}

void Write(std::vector<uint8_t>& b, size_t at, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; --i, v >>= 8) b.at(at + i) = static_cast<uint8_t>(v);
}

korvax::SourceImage TileImage(const Job& job, int64_t tx, int64_t ty)
{
    korvax::SourceImage image;
    image.x1 = job.tile;
    image.y1 = job.tile;
    image.components.resize(3);
    // The tile's window of the test picture: every sample a function of its
    // position on the whole image.
    std::vector<uint8_t> window(static_cast<size_t>(job.tile) * job.tile * 3);
    korvax::pictures::TestPictureWindow(tx * job.tile, ty * job.tile, job.tile, job.tile, 3, window.data());
    for (size_t c = 0; c < 3; ++c) {
        korvax::SourceComponent& component = image.components[c];
        component.precision = 8;
        component.samples.resize(static_cast<size_t>(job.tile) * job.tile);
        for (size_t i = 0; i < component.samples.size(); ++i) component.samples[i] = window[3 * i + c];
    }
    return image;
}

std::vector<uint8_t> EncodeTile(const Job& job, int64_t tx, int64_t ty)
{
    korvax::SourceImage image = TileImage(job, tx, ty);
    korvax::EncodeSettings settings;
    settings.irreversible = true;
    settings.layer_bytes = {static_cast<int64_t>(job.bpp * job.tile * job.tile / 8)};
    korvax::CodecHandle codec = korvax::CreateCodec();
    std::vector<uint8_t> bytes;
    const korvax::Outcome outcome =
        korvax::EncodeWithSettings(*codec, image, settings, korvax::OutputFormat::CODESTREAM, bytes);
    if (!outcome.Ok()) {
        std::fprintf(stderr, "tile (%lld, %lld): %s\n", static_cast<long long>(tx), static_cast<long long>(ty),
                     outcome.text.c_str());
        std::exit(1);
    }
    return bytes;
}

// Offset of the first SOT: the end of the main header.
size_t MainHeaderEnd(const std::vector<uint8_t>& b)
{
    size_t at = 2;
    while (Read(b, at, 2) != MARKER_SOT) at += 2 + Read(b, at + 2, 2);
    return at;
}

// The tile-parts of a one-tile codestream, Isot set to t.
std::vector<uint8_t> TileParts(const std::vector<uint8_t>& b, uint32_t t)
{
    size_t at = MainHeaderEnd(b);
    std::vector<uint8_t> parts;
    while (Read(b, at, 2) == MARKER_SOT) {
        const uint32_t psot = Read(b, at + 6, 4);
        if (psot < 14 || at + psot > b.size()) {
            std::fprintf(stderr, "unexpected tile-part\n");
            std::exit(1);
        }
        const size_t first = parts.size();
        parts.insert(parts.end(), b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + psot));
        Write(parts, first + 4, t, 2);
        at += psot;
    }
    if (Read(b, at, 2) != MARKER_EOC) {
        std::fprintf(stderr, "no EOC after the tile-parts\n");
        std::exit(1);
    }
    return parts;
}

// The first tile's main header with the whole image's SIZ.
std::vector<uint8_t> MainHeader(const std::vector<uint8_t>& first, const Job& job)
{
    std::vector<uint8_t> header(first.begin(), first.begin() + static_cast<ptrdiff_t>(MainHeaderEnd(first)));
    if (Read(header, 2, 2) != MARKER_SIZ) std::exit(1);
    const size_t fields = 8;  // after SOC, SIZ's marker, its length and Rsiz
    const uint32_t values[8] = {static_cast<uint32_t>(job.size), static_cast<uint32_t>(job.size), 0, 0,
                                static_cast<uint32_t>(job.tile), static_cast<uint32_t>(job.tile), 0, 0};
    for (int i = 0; i < 8; ++i) Write(header, fields + 4 * i, values[i], 4);
    return header;
}

bool SameApartFromSiz(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    const size_t end = MainHeaderEnd(a);
    if (end != MainHeaderEnd(b)) return false;
    // SIZ's sizes and offsets end at 40; Csiz and the components follow.
    return std::memcmp(a.data() + 40, b.data() + 40, end - 40) == 0;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every tile of the stitched file against the decode of its own codestream,
// for the whole-image decode and for the tile-row decode.
int Check(const Job& job)
{
    const std::vector<uint8_t> stitched = ReadAll(job.output);
    DecodedImage whole;
    korvax::CodecHandle codec = korvax::CreateCodec();
    if (korvax::Outcome o = korvax::Decode(*codec, stitched, {}, whole); !o.Ok()) {
        std::fprintf(stderr, "the stitched file does not decode: %s\n", o.text.c_str());
        return 1;
    }
    std::vector<std::vector<int32_t>> rows(3);
    const korvax::Outcome by_rows = korvax::DecodeRows(*codec, stitched, {}, [&](const korvax::RowBand& band) {
        for (size_t c = 0; c < 3; ++c) {
            const korvax::BandComponent& part = band.components[c];
            rows[c].insert(rows[c].end(), part.samples, part.samples + static_cast<size_t>(part.rows) * part.plane.width);
        }
        return true;
    });
    if (!by_rows.Ok()) {
        std::fprintf(stderr, "the tile-row decode fails: %s\n", by_rows.text.c_str());
        return 1;
    }
    const int64_t tiles = job.size / job.tile;
    int64_t differing = 0;
    for (int64_t ty = 0; ty < tiles; ++ty) {
        for (int64_t tx = 0; tx < tiles; ++tx) {
            DecodedImage own;
            if (!korvax::Decode(*codec, EncodeTile(job, tx, ty), {}, own).Ok()) return 1;
            for (size_t c = 0; c < 3; ++c) {
                for (int64_t y = 0; y < job.tile; ++y) {
                    for (int64_t x = 0; x < job.tile; ++x) {
                        const size_t at = static_cast<size_t>((ty * job.tile + y) * job.size + tx * job.tile + x);
                        const int32_t expected = own.components[c].samples[static_cast<size_t>(y * job.tile + x)];
                        differing += whole.components[c].samples[at] != expected;
                        differing += rows[c][at] != expected;
                    }
                }
            }
        }
    }
    std::printf("%s: %lld x %lld tiles checked, %lld samples differ\n", job.output.c_str(),
                static_cast<long long>(tiles), static_cast<long long>(tiles), static_cast<long long>(differing));
    return differing == 0 ? 0 : 1;
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The pattern as a binary PPM (8-bit RGB) or PGM (grey, 8 or 16 bits), a
// row at a time.
int WritePicture(const Job& job)
{
    const bool grey = EndsWith(job.output, ".pgm");
    const int64_t width = job.size, height = job.height > 0 ? job.height : job.size;
    const int32_t channels = grey ? 1 : 3;
    const int32_t bytes = job.bits > 8 ? 2 : 1;
    if (!grey && bytes == 2) {
        std::fprintf(stderr, "--bits 16 writes grey pictures (.pgm)\n");
        return 2;
    }
    std::ofstream out(job.output, std::ios::binary);
    const std::string header = std::string(grey ? "P5\n" : "P6\n") + std::to_string(width) + " " +
                               std::to_string(height) + "\n" + (bytes == 2 ? "65535" : "255") + "\n";
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<uint8_t> row(static_cast<size_t>(width * channels * bytes));
    std::vector<uint8_t> pattern(static_cast<size_t>(width * channels));
    for (int64_t y = 0; y < height; ++y) {
        korvax::pictures::TestPictureWindow(0, y, static_cast<int32_t>(width), 1, channels, pattern.data());
        for (int64_t x = 0; x < width; ++x) {
            for (int32_t c = 0; c < channels; ++c) {
                const uint8_t v = pattern[static_cast<size_t>(x * channels + c)];
                const size_t at = static_cast<size_t>((x * channels + c) * bytes);
                if (bytes == 1) {
                    row[at] = v;
                } else {
                    // The 8-bit pattern with grain in the low byte: all 16 bits vary.
                    const uint32_t h = static_cast<uint32_t>(x * 2654435761u) ^ static_cast<uint32_t>(y * 40503u);
                    const uint32_t wide = static_cast<uint32_t>(v) << 8 | ((h >> 11) & 0xFF);
                    row[at] = static_cast<uint8_t>(wide >> 8);
                    row[at + 1] = static_cast<uint8_t>(wide);
                }
            }
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", job.output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Job job;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--bpp" && i + 1 < argc) job.bpp = std::atof(argv[++i]);
        else if (arg == "--tile" && i + 1 < argc) job.tile = std::atoi(argv[++i]);
        else if (arg == "--reverse") job.reverse = true;
        else if (arg == "--check") job.check = true;
        else if (arg == "--bits" && i + 1 < argc) job.bits = std::atoi(argv[++i]);
        else if (job.size == 0) {
            job.size = std::atoll(arg.c_str());
            if (const size_t x = arg.find('x'); x != std::string::npos) job.height = std::atoll(arg.c_str() + x + 1);
        }
        else job.output = arg;
    }
    if (EndsWith(job.output, ".ppm") || EndsWith(job.output, ".pgm")) {
        if (job.size <= 0 || job.height < 0 || (job.bits != 8 && job.bits != 16)) {
            std::fprintf(stderr, "usage: korvax_make_large SIZE|WxH OUTPUT.ppm|OUTPUT.pgm [--bits 16]\n");
            return 2;
        }
        return WritePicture(job);
    }
    if (job.size <= 0 || job.tile < 64 || job.size % job.tile != 0 || job.size > 65536 || job.output.empty() ||
        job.bpp <= 0) {
        std::fprintf(stderr, "usage: korvax_make_large SIZE OUTPUT.j2k [--bpp B] [--tile T] [--reverse] [--check]\n"
                             "  SIZE a multiple of the tile side T (1024), at most 65536\n");
        return 2;
    }
    const int64_t tiles = job.size / job.tile;
    std::ofstream out(job.output, std::ios::binary);
    std::vector<uint8_t> first;
    for (int64_t k = 0; k < tiles * tiles; ++k) {
        const int64_t t = job.reverse ? tiles * tiles - 1 - k : k;
        const std::vector<uint8_t> bytes = EncodeTile(job, t % tiles, t / tiles);
        if (k == 0) {
            first = bytes;
            const std::vector<uint8_t> header = MainHeader(first, job);
            out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        } else if (!SameApartFromSiz(first, bytes)) {
            std::fprintf(stderr, "tile %lld has other coding parameters\n", static_cast<long long>(t));
            return 1;
        }
        const std::vector<uint8_t> parts = TileParts(bytes, static_cast<uint32_t>(t));
        out.write(reinterpret_cast<const char*>(parts.data()), static_cast<std::streamsize>(parts.size()));
    }
    const uint8_t eoc[2] = {0xFF, 0xD9};
    out.write(reinterpret_cast<const char*>(eoc), 2);
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", job.output.c_str());
        return 1;
    }
    return job.check ? Check(job) : 0;
}
