// Writes the seed corpora of the fuzz targets into <folder>/codestream,
// <folder>/read_file and <folder>/round_trip:
//  - small codestreams of this codec over the coding parameters the decoder
//    reads (tiles, image and tile offsets, sub-sampling, precisions and
//    signedness, both wavelets and quantisations, every progression order,
//    layers, precincts, code-block sizes and styles, SOP and EPH markers),
//  - the same files scrambled and wrapped in JP2 boxes, and files written by
//    KORVAX_WRITE at a few rates, for the file reader,
//  - choice bytes covering every frame kind for the round-trip target.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/container.h"
#include "api/encoder_settings.h"
#include "codestream/reader.h"
#include "codestream/writer.h"
#include "fuzz_support.h"
#include "korvax.h"

namespace fs = std::filesystem;
using namespace korvax;

namespace {

struct Variant {
    const char* name;
    int32_t width, height, x0, y0;
    int32_t tile_width, tile_height, grid_x0, grid_y0;
    int32_t components, precision, is_signed, dx, dy;
    int32_t resolutions, cblk_exp_w, cblk_exp_h, cblk_style, transform, quant_style, guard_bits;
    int32_t coding_style, progression, layers, use_mct, precinct_exp;
    int32_t budget;
};

// clang-format off
constexpr Variant VARIANTS[] = {
    // name              w    h  x0 y0  tw  th gx gy  c  p s dx dy  r cw ch style t q g  cs p L mct prc budget
    {"grey8_lossless",  33,  21, 0, 0, 33, 21, 0, 0, 1, 8, 0, 1, 1, 3, 4, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 4000},
    {"rgb_lrcp",        40,  30, 0, 0, 40, 30, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    1, 0, 2, 0, 0, 1, 1, 0, 6000},
    {"rgb_rlcp_layers", 40,  30, 0, 0, 40, 30, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    1, 0, 2, 0, 1, 3, 1, 0, 2500},
    {"rgb_rpcl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 2, 2, 1, 4, 900},
    {"rgb_pcrl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 3, 2, 1, 3, 900},
    {"rgb_cprl_prc",    48,  40, 0, 0, 48, 40, 0, 0, 3, 8, 0, 1, 1, 4, 3, 3, 0,    1, 0, 2, 1, 4, 2, 1, 3, 900},
    {"tiles_offsets",   70,  50, 5, 3, 16, 16, 2, 1, 3, 8, 0, 1, 1, 3, 4, 4, 0,    1, 0, 2, 0, 0, 1, 1, 0, 60000},
    {"subsampled",      64,  48, 1, 1, 64, 48, 0, 0, 3, 8, 0, 2, 1, 3, 4, 4, 0,    1, 0, 2, 0, 2, 1, 0, 0, 15000},
    {"irr97_expounded", 40,  32, 0, 0, 40, 32, 0, 0, 3, 8, 0, 1, 1, 4, 4, 4, 0,    0, 2, 2, 0, 0, 2, 1, 0, 800},
    {"irr97_derived",   40,  32, 0, 0, 40, 32, 0, 0, 1, 8, 0, 1, 1, 4, 4, 4, 0,    0, 1, 1, 0, 1, 1, 0, 0, 500},
    {"signed12",        24,  24, 0, 0, 24, 24, 0, 0, 1,12, 1, 1, 1, 3, 3, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 2000},
    {"prec16_4comp",    20,  16, 0, 0, 20, 16, 0, 0, 4,16, 0, 1, 1, 2, 4, 4, 0,    1, 0, 3, 0, 4, 1, 0, 0, 4000},
    {"termall_segsym",  32,  32, 0, 0, 32, 32, 0, 0, 1, 8, 0, 1, 1, 3, 3, 3, 0x34, 1, 0, 2, 0, 0, 2, 0, 0, 1500},
    {"sop_eph",         32,  24, 0, 0, 32, 24, 0, 0, 3, 8, 0, 1, 1, 3, 4, 4, 0,    1, 0, 2, 6, 0, 2, 1, 0, 1500},
    {"tiny_1x1",         1,   1, 0, 0,  1,  1, 0, 0, 1, 8, 0, 1, 1, 1, 4, 4, 0,    1, 0, 2, 0, 0, 1, 0, 0, 200},
    {"tall_129x3",       3, 129, 0, 0,  3, 64, 0, 0, 1, 1, 0, 1, 1, 2, 2, 8, 0,    1, 0, 1, 0, 0, 1, 0, 0, 2000},
    {"many_levels",     64,  64, 0, 0, 64, 64, 0, 0, 1, 8, 0, 1, 1,10, 2, 2, 0,    1, 0, 2, 0, 0, 1, 0, 0, 6000},
};
// clang-format on

std::unique_ptr<Image> MakeImage(const Variant& v, uint32_t seed)
{
    auto image = std::make_unique<Image>();
    image->x0 = v.x0;
    image->y0 = v.y0;
    image->x1 = v.x0 + v.width;
    image->y1 = v.y0 + v.height;
    image->num_components = v.components;
    image->components.resize(static_cast<size_t>(v.components));
    std::mt19937 random(seed);
    for (int32_t c = 0; c < v.components; ++c) {
        ImageComponent& component = image->components[c];
        component.dx = c == 0 ? 1 : v.dx;
        component.dy = c == 0 ? 1 : v.dy;
        component.precision = v.precision;
        component.is_signed = v.is_signed;
        int32_t w = ComponentWidth(*image, c), h = ComponentHeight(*image, c);
        int32_t low = v.is_signed ? -(1 << (v.precision - 1)) : 0;
        int32_t span = 1 << v.precision;
        component.samples.resize(static_cast<size_t>(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                component.samples[static_cast<size_t>(y) * w + x] =
                    low + static_cast<int32_t>((x * 13 + y * 7 + c * 40 + random() % 16) % span);
    }
    return image;
}

std::unique_ptr<CodingParameters> MakeParameters(const Variant& v, const Image& image)
{
    auto cp = std::make_unique<CodingParameters>();
    cp->tile_width = v.tile_width;
    cp->tile_height = v.tile_height;
    cp->grid_x0 = v.grid_x0;
    cp->grid_y0 = v.grid_y0;
    cp->tiles_wide = (image.x1 - v.grid_x0 + v.tile_width - 1) / v.tile_width;
    cp->tiles_high = (image.y1 - v.grid_y0 + v.tile_height - 1) / v.tile_height;
    cp->tile_parameters.assign(static_cast<size_t>(cp->tiles_wide * cp->tiles_high), TileParameters{});
    // The writer takes each layer budget as the codestream's length at the
    // end of that layer of the tile: tile t ends near its share of the total.
    int32_t tiles = cp->tiles_wide * cp->tiles_high;
    for (int32_t t = 0; t < tiles; ++t) {
        TileParameters& tile = cp->tile_parameters[static_cast<size_t>(t)];
        tile.coding_style = v.coding_style;
        tile.progression = v.progression;
        tile.num_layers = v.layers;
        int32_t share = v.budget / tiles;
        for (int32_t l = 0; l < v.layers; ++l) tile.layer_budgets[l] = share * t + share * (l + 1) / v.layers;
        tile.use_mct = v.use_mct;
        tile.components.assign(static_cast<size_t>(v.components), TileComponentParameters{});
        for (TileComponentParameters& component : tile.components) {
            component.coding_style = v.coding_style & CODING_STYLE_PRECINCTS;
            component.num_resolutions = v.resolutions;
            component.cblk_width_exp = v.cblk_exp_w;
            component.cblk_height_exp = v.cblk_exp_h;
            component.cblk_style = v.cblk_style;
            component.transform = v.transform;
            component.quant_style = v.quant_style;
            component.guard_bits = v.guard_bits;
            for (int32_t r = 0; r < v.resolutions; ++r) {
                component.precinct_width_exp[r] = v.precinct_exp + (r == 0 ? 0 : 1);
                component.precinct_height_exp[r] = v.precinct_exp + (r == 0 ? 0 : 1);
            }
            ComputeStepSizes(component, v.precision);
        }
    }
    return cp;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    if (!fuzz::WriteScratchFile(path.string(), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void PutBig(std::vector<uint8_t>& out, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBox(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& contents)
{
    PutBig(out, static_cast<uint32_t>(8 + contents.size()), 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
    out.insert(out.end(), contents.begin(), contents.end());
}

// A JP2 file around the codestream: signature, file type, header (image
// header and colour specification) and the contiguous codestream box.
std::vector<uint8_t> WrapJp2(const std::vector<uint8_t>& codestream, int32_t width, int32_t height,
                             int32_t components)
{
    std::vector<uint8_t> out;
    PutBox(out, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    std::vector<uint8_t> ftyp;
    for (char ch : std::string("jp2 \0\0\0\0jp2 ", 12)) ftyp.push_back(static_cast<uint8_t>(ch));
    PutBox(out, "ftyp", ftyp);
    std::vector<uint8_t> ihdr;
    PutBig(ihdr, static_cast<uint32_t>(height), 4);
    PutBig(ihdr, static_cast<uint32_t>(width), 4);
    PutBig(ihdr, static_cast<uint32_t>(components), 2);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    std::vector<uint8_t> colr = {1, 0, 0, 0, 0, 0, static_cast<uint8_t>(components == 3 ? 16 : 17)};
    std::vector<uint8_t> jp2h;
    PutBox(jp2h, "ihdr", ihdr);
    PutBox(jp2h, "colr", colr);
    PutBox(out, "jp2h", jp2h);
    PutBox(out, "jp2c", codestream);
    return out;
}

std::vector<uint8_t> FlipScrambling(std::vector<uint8_t> bytes)
{
    ScrambleBytes(bytes.data(), static_cast<int32_t>(bytes.size()), SCRAMBLE_KEY);
    return bytes;
}

int WriteCodestreams(const fs::path& codestream_dir, const fs::path& file_dir)
{
    int written = 0;
    bool failed = false;
    for (const Variant& v : VARIANTS) {
        std::unique_ptr<Image> image = MakeImage(v, 7);
        std::unique_ptr<CodingParameters> cp = MakeParameters(v, *image);
        std::vector<uint8_t> buffer(static_cast<size_t>(v.budget) + 2);
        int32_t length = EncodeCodestream(*image, *cp, buffer.data(), static_cast<int32_t>(buffer.size()));
        int32_t components = image->num_components;
        ReleaseCodingState(image, cp);
        if (length == 0) {
            std::fprintf(stderr, "variant %s did not encode\n", v.name);
            failed = true;
            continue;
        }
        buffer.resize(static_cast<size_t>(length));
        std::string name = v.name;
        WriteFile(codestream_dir / (name + ".j2k"), buffer);
        WriteFile(file_dir / (name + ".j2k"), buffer);
        WriteFile(file_dir / (name + ".kvx"), FlipScrambling(buffer));
        WriteFile(file_dir / (name + ".jp2"), WrapJp2(buffer, v.width, v.height, components));
        written += 4;
    }
    return failed ? -1 : written;
}

// Files of the public encoder: the frame sizes at low rates (small files)
// and 16-bit samples.
int WriteEntryFiles(const fs::path& codestream_dir, const fs::path& file_dir)
{
    struct EntryFile {
        int32_t width, height, bits, rate;
    };
    constexpr EntryFile FILES[] = {{640, 480, 8, 2}, {640, 480, 16, 4}, {800, 600, 8, 1}, {1024, 768, 8, 1}};
    int written = 0;
    for (const EntryFile& e : FILES) {
        size_t sample_bytes = e.bits == 16 ? 2 : 1;
        std::vector<uint8_t> frame(static_cast<size_t>(3 * e.width * e.height) * sample_bytes);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7 + i / 2000) & 0xFF);
        std::string name = "entry_" + std::to_string(e.width) + "x" + std::to_string(e.height) + "_" +
                           std::to_string(e.bits) + "bit_rate" + std::to_string(e.rate);
        fs::path path = file_dir / (name + ".kvx");
        fs::remove(path);
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.pixels = frame.data();
        p.width = e.width;
        p.height = e.height;
        p.stride = 3 * e.width;
        p.bits_per_sample = e.bits;
        p.channel_order = 1;
        p.rate = e.rate;
        p.file_name = path.c_str();
        if (KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE) != KORVAX_OK) {
            std::fprintf(stderr, "KORVAX_WRITE failed for %s\n", name.c_str());
            KORVAX_FREE(&p);
            return -1;
        }
        std::vector<uint8_t> scrambled(p.output_buffer, p.output_buffer + p.output_length);
        KORVAX_FREE(&p);
        WriteFile(codestream_dir / (name + ".j2k"), FlipScrambling(scrambled));
        written += 2;
    }
    return written;
}

// Choice bytes of the round-trip target: each frame size, sample width,
// channel and row order at the lossless-sized and at a small rate, with a
// few tile patterns.
int WriteRoundTripSeeds(const fs::path& dir)
{
    std::mt19937 random(23);
    int written = 0;
    for (int32_t kind = 0; kind < 24; ++kind) {
        std::vector<uint8_t> seed;
        seed.push_back(static_cast<uint8_t>(kind % 3 | (kind / 3 % 2) << 2 | (kind / 6 % 2) << 3 |
                                            (kind / 12 % 2) << 4));
        seed.push_back(static_cast<uint8_t>(kind % 5));
        seed.push_back(static_cast<uint8_t>(kind % 2 == 0 ? 1 : 2 * (kind + 3)));
        seed.push_back(static_cast<uint8_t>(kind * 11));
        seed.push_back(static_cast<uint8_t>(kind * 37));
        seed.push_back(static_cast<uint8_t>(kind % 9));
        for (int32_t i = 0; i < 3 * 16 * 16; ++i) seed.push_back(static_cast<uint8_t>(random()));
        WriteFile(dir / ("frame" + std::to_string(kind) + ".bin"), seed);
        ++written;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    fs::path codestream_dir = root / "codestream", file_dir = root / "read_file", trip_dir = root / "round_trip";
    for (const fs::path& dir : {codestream_dir, file_dir, trip_dir}) fs::create_directories(dir);
    int a = WriteCodestreams(codestream_dir, file_dir);
    int b = WriteEntryFiles(codestream_dir, file_dir);
    int c = WriteRoundTripSeeds(trip_dir);
    if (a < 0 || b < 0 || c < 0) return 1;
    std::printf("wrote %d seed files into %s\n", a + b + c, root.c_str());
    return 0;
}
