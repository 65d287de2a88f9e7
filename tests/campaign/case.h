// One case of the randomized round-trip campaign: a picture, the encoder's
// options and the decodes that are compared. A case is drawn from a seed
// (DrawCase), written as one line of key=value words that reads back to the
// same case (CaseText, ParseCase), and turned into the tool's command line
// (EncodeArguments) and the C++ interface's settings (in promises.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::campaign {

enum class Source { NOISE, GRADIENT, FLAT, BLOCKS, PHOTO, TEXTURE, CHECKER };
enum class InputFile { PNM, PNG, PGX, TIFF, JPEG };
enum class Output { J2K, JP2, KVX };
enum class Budget { DEFAULT_RATE, RATE, BPP, SIZE, PSNR, LOSSLESS };

struct Case {
    uint64_t seed = 0;  // the pixels of the synthetic sources come from it

    // The picture as the input file holds it.
    Source source = Source::NOISE;
    int32_t width = 1, height = 1;
    int32_t components = 1;  // 1 to 4
    int32_t file_bits = 8;  // the input file's precision (8 or 16 for PNG and TIFF, 8 for JPEG)
    bool is_signed = false;  // PGX only
    int32_t jpeg_quality = 90;  // JPEG only
    InputFile input = InputFile::PNM;
    int32_t photo = 0, crop_x = 0, crop_y = 0;  // PHOTO: which photo, where the crop starts
    int32_t bits = 0;  // --bits N, 0: none

    // The budget.
    Budget budget = Budget::LOSSLESS;
    int32_t rate = 75;
    std::vector<double> bpp;
    bool lossless_last = false;  // --bpp ... --lossless: a last layer that restores the picture
    int64_t size = 0;
    double psnr = 0.0;

    // Coding options; -1 (or empty, or false) leaves the tool's default.
    bool irreversible = false;
    int32_t levels = -1;
    int32_t block_w = -1, block_h = -1;  // exponents
    std::vector<std::pair<int32_t, int32_t>> precincts;  // exponents, highest resolution first
    int32_t tile_w = 0, tile_h = 0;
    int32_t tile_x0 = -1, tile_y0 = -1;
    int32_t origin_x = -1, origin_y = -1;
    int32_t order = -1;  // 0 LRCP .. 4 CPRL
    int32_t styles = 0;  // code-block style flags
    int32_t guard_bits = -1;
    bool no_mct = false, sop = false, eph = false, tlm = false, plt = false;
    Output output = Output::J2K;
    int32_t encode_threads = 1;  // --threads of the tool's encode
    int32_t memory_limit_mib = 0;  // --memory-limit of the encode (MiB; 0: none)

    // The decodes compared.
    int32_t decode_threads = 2;  // against one thread
    int32_t reduce = 0;
    bool has_region = false;
    int64_t region_x = 0, region_y = 0, region_w = 0, region_h = 0;  // reference grid, full resolution
    int32_t tool_output = 0;  // the tool's decode: 0 PGX, 1 PNG, 2 PNM (when the picture fits one)
    bool whole = false;  // decode --whole
    int32_t decode_layers = 0;  // the first this many layers decoded too (decode --layers), 0: not

    // Derived facts.
    int32_t Bits() const { return bits != 0 ? bits : file_bits; }  // the precision coded
    int32_t Levels() const { return levels >= 0 ? levels : 5; }
    int64_t Pixels() const { return int64_t{width} * height; }
    // Whether the input file holds a raster with an alpha channel, which
    // the tool's JP2 files label as opacity.
    bool Alpha() const { return (input == InputFile::PNG || input == InputFile::TIFF) && (components == 2 || components == 4); }
    // Whether the whole decode must give the picture back exactly.
    bool Exact() const { return budget == Budget::LOSSLESS || lossless_last; }
    int32_t OriginX() const { return origin_x >= 0 ? origin_x : 0; }
    int32_t OriginY() const { return origin_y >= 0 ? origin_y : 0; }
    // The tiles the encoder makes.
    int64_t Tiles() const;
    // The quality layers of the file.
    int32_t Layers() const { return budget == Budget::BPP ? int32_t(bpp.size()) + (lossless_last ? 1 : 0) : 1; }
    // Whether the case's crop (or the whole picture) at its reduction is empty.
    bool EmptyDecode() const;
    // Whether the tool codes the case through the C interface's camera-frame
    // path (a .kvx of an accepted frame size with only --rate, --lossless
    // and --bits 8 or 16).
    bool FramePath() const;
    // The components the file decodes to (the frame path makes grey three
    // equal channels and drops alpha).
    int32_t CodedComponents() const;
};

// The case of seed: every choice of the campaign drawn. photos: how many
// photos there are (0: the photo source is not drawn).
Case DrawCase(uint64_t seed, int32_t photos);

// "w=13 h=7 c=3 bits=8 src=noise in=pnm out=j2k budget=bpp:0.5,1 ..." and back.
std::string CaseText(const Case& c);
bool ParseCase(const std::string& text, Case& c, std::string& error);

// The tool's encode options for the case (after "encode INPUT OUTPUT").
std::vector<std::string> EncodeArguments(const Case& c);
// The tool's decode options (after "decode INPUT OUTPUT") for the case's
// crop, or nothing for the whole picture.
std::vector<std::string> CropArguments(const Case& c);
// The input's and the output's file name extensions.
const char* InputExtension(const Case& c);
const char* OutputExtension(const Case& c);
// Arguments joined as a shell would take them.
std::string ShellLine(const std::vector<std::string>& words);

// About the bytes of the headers and empty packets the coding options give
// (main header, tile-part headers, a byte per packet of one-precinct
// resolutions, the JP2 boxes) with that many layers: a budget below it holds
// nothing (three of four budgets are drawn above it, so that most cases
// code something).
double HeaderBytes(const Case& c, int32_t layers);

// The byte budget of the whole file, or -1 when the case sets none
// (--lossless, --psnr).
int64_t FileBudget(const Case& c);

}  // namespace korvax::campaign
