// Encoding: an image's planes to a file (a plain codestream, a JP2 file or
// this system's scrambled codestream), with coding choices named as image
// people know them. KORVAX_WRITE's fixed choices are the defaults: one tile,
// 5/3 with five levels, 64 x 64 blocks, LRCP, 2 guard bits, the component
// transform for three components.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "korvax.h"
#include "korvax/codec.h"
#include "korvax/decode.h"
#include "korvax/jp2_boxes.h"
#include "korvax/sample_plane.h"
#include "korvax/styles.h"

namespace korvax {

// An image to encode: its area on the reference grid (x0, y0 inclusive, x1,
// y1 exclusive; an origin above 0 starts the image there) and one plane per
// component, ceil(x1 / dx) - ceil(x0 / dx) samples wide and likewise high,
// row-major. Every sample must fit its precision (signed or not).
struct SourceComponent {
    int32_t dx = 1, dy = 1;  // the encoder codes components that are not sub-sampled
    int32_t precision = 8;  // 1 to 16 bits
    bool is_signed = false;
    SamplePlane samples;
};

struct SourceImage {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<SourceComponent> components;
};

enum class OutputFormat { CODESTREAM, SCRAMBLED, JP2 };

// The most quality layers a file of this encoder has.
constexpr int32_t MAX_QUALITY_LAYERS = 100;

struct PrecinctSize {
    int32_t width_exp = 15;
    int32_t height_exp = 15;
};

struct EncodeSettings {
    int32_t levels = 5;  // decomposition levels, 0 to 32
    int32_t block_width_exp = 6, block_height_exp = 6;  // 2 to 10, width + height at most 12
    // From the highest resolution down; the last repeats for the lower ones.
    // Empty: the largest precincts (2^15).
    std::vector<PrecinctSize> precincts;
    int32_t tile_width = 0, tile_height = 0;  // 0: one tile over the image
    int32_t tile_x0 = 0, tile_y0 = 0;  // the tile grid's origin (at most the image's)
    int32_t progression = PROGRESSION_LRCP;
    bool irreversible = false;  // 9/7 with the ICT and quantisation, else 5/3 with the RCT
    bool use_mct = true;  // the component transform when there are three components or more
    int32_t cblk_style = 0;  // CBLK_STYLE_* flags
    int32_t guard_bits = 2;  // 0 to 7
    bool sop = false, eph = false;
    bool tlm = false, plt = false;  // index segments: tile-part and packet lengths
    // Every tile-part header repeats COD, QCD, COC and QCC, as KORVAX_WRITE's
    // files do; otherwise they are written once, in the main header.
    bool repeat_tile_headers = false;
    // Cumulative byte targets of the whole file's codestream, one per quality
    // layer, never falling (a layer with the budget of the one before, or
    // one below the last whose budget holds nothing, is empty; the last is
    // at least 2). Empty: one layer that takes every pass (lossless
    // with the 5/3 wavelet).
    std::vector<int64_t> layer_bytes;
    // A layer left more than 1/200 short of its budget after the threshold
    // search is filled block by block, steepest step first, while the
    // packets fit; off keeps the threshold's layer (KORVAX_WRITE's files).
    bool fill_layers = true;
    // A last layer's budget that holds the headers and empty packets but no
    // pass gives a file of them (it decodes mid-grey) instead of a refusal;
    // off refuses it, as KORVAX_WRITE does.
    bool empty_last_layer = true;
    // One more layer after those of layer_bytes that takes every pass left:
    // a lossy-to-lossless file (exact with the 5/3 wavelet) whose first
    // layers meet their budgets.
    bool lossless_last_layer = false;
    // The 9/7's steps halved this many more times than the bands' norms
    // and the precision make them (0 to 24): every pass then comes nearer
    // the picture, about 6 dB a halving, until the bands reach the most
    // bit-planes the coder holds. The 5/3 has no steps and ignores it.
    int32_t finer_steps = 0;
    // What a JP2 file carries beside the codestream (api/jp2_boxes.h).
    Jp2Extras jp2;
};

// Code-block styles this encoder writes (the others are refused).
int32_t SupportedBlockStyles();

// The most bits per sample the encoder codes.
constexpr int32_t ENCODER_MAX_PRECISION = 16;

// The settings checked on their own, before there is an image: an
// INVALID_ARGUMENT outcome says what the library takes in its own words
// ("levels 0 to 32") and names the field in `setting` ("levels", "block",
// "precincts", "tile", "tile_origin", "progression", "styles",
// "guard_bits", "finer_steps", "layer_bytes"), for a front end to name its
// option. What needs the image (its components, the tile origin against
// the image origin) is checked when it is encoded.
Outcome CheckEncodeSettings(const EncodeSettings& settings);

// A file's size, as the front ends take it from their users: one kind of
// target, or bpp with lossless (the bpp layers, then a last one of every
// pass left); none at all is the default rate 75.
struct EncodeTargets {
    // Rates, a layer each: rate x width x height / 600 bytes of the whole
    // file, as RateTarget widens them for a small picture (75 is one bit
    // per pixel).
    std::vector<int64_t> rates;
    std::vector<double> bpp;  // bits per pixel of the whole file, a layer each
    int64_t size = 0;  // the whole file's bytes at most (0: not asked)
    double psnr = 0.0;  // the smallest file whose decode reaches this many dB (0: not asked)
    bool lossless = false;  // every coding pass (exact with the 5/3)
    // With one rate or bpp target (or lossless): this many layers, each one
    // below the last half the bytes of the next; with several, as many as
    // there are targets. 0: one layer per target.
    int32_t layers = 0;
};

// The targets checked against each other and the settings: an
// INVALID_ARGUMENT outcome in the library's words, its `setting` the field
// ("rates", "bpp", "size", "psnr", "lossless", "layers", "targets" for
// targets that exclude each other).
Outcome CheckEncodeTargets(const EncodeTargets& targets, const EncodeSettings& settings);

// The settings' layer_bytes (and lossless_last_layer) for targets on image
// in format: each target is the whole file's, so a JP2 file's boxes
// (settings.jp2 included) are taken from the codestream's; a rate's budget
// is RateTarget's (at least the picture's headers, measured on codec). A
// budget whose last layer cannot hold the codestream's EOC is BUDGET
// ("nothing fits the byte budget of N bytes"). A PSNR target leaves
// layer_bytes for EncodeForPsnr.
Outcome ApplyTargets(Codec& codec, const EncodeTargets& targets, const SourceImage& image, OutputFormat format,
                     EncodeSettings& settings);
// The refusal of applied settings whose budget nothing fits, BUDGET: "nothing
// fits the byte budget of N bytes", and where N is below the picture's
// smallest file (SmallestCodestreamBytes and a JP2 file's boxes) ": this
// picture's headers and empty packets alone take M bytes", M also in
// smallest_file_bytes (else 0).
Outcome BudgetRefusal(Codec& codec, const SourceImage& image, OutputFormat format, const EncodeSettings& settings,
                      int64_t& smallest_file_bytes);

// Encodes image to targets: the checks, ApplyTargets, then EncodeForPsnr or
// EncodeWithSettings, a budget nothing fits refused as BudgetRefusal says.
// The image's planes serve as the encoder's working planes (but for a PSNR
// target, which keeps them).
Outcome EncodeToTargets(Codec& codec, SourceImage& image, EncodeSettings settings, const EncodeTargets& targets,
                        OutputFormat format, std::vector<uint8_t>& file_bytes);

// Encodes image with settings: the budgets of layer_bytes are met from below,
// and with no budget the file takes every pass. The image's planes serve as
// the encoder's working planes: their samples are not kept. An
// INVALID_ARGUMENT outcome names the setting that cannot be used.
Outcome EncodeWithSettings(Codec& codec, SourceImage& image, const EncodeSettings& settings, OutputFormat format,
                           std::vector<uint8_t>& file_bytes);

// An image to encode from rows, for pictures too large to hold whole: its
// area and components as a SourceImage's (their planes left empty), and
// read(first, count, planes, error), called with rows top to bottom, which
// fills rows first to first + count - 1 (0 the image's first) of every
// component into planes[c] (the component's width a row, row-major) and
// returns true, or false with a reason in error to end the encode.
struct SourceRows {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<SourceComponent> components;
    std::function<bool(int32_t first, int32_t count, int32_t* const* planes, std::string& error)> read;
};

// The file EncodeWithSettings makes of the image the rows hold, byte for
// byte. With the 5/3 wavelet and components that are not sub-sampled, the
// rows are taken a stripe at a time and no plane is held: memory grows
// with the width and the coded data, not with the height (a tile row's
// tiles are coded together). Otherwise the rows are gathered into planes
// first. A read that fails is refused as INVALID_ARGUMENT with its reason.
Outcome EncodeRowsWithSettings(Codec& codec, const SourceRows& rows, const EncodeSettings& settings,
                               OutputFormat format, std::vector<uint8_t>& file_bytes);

// The fewest bytes of codestream that settings make of an image of image's
// geometry (its samples are not read): the headers and packets with nothing
// coded in any layer. A last layer's byte target below it holds nothing, and
// one of a single tile at it encodes (a file that decodes flat); several
// tiles share a budget by area, and PLT segments reserve their room before
// the packets are known, so those may need more. The front ends name it when
// they refuse a target, and a rate's budget holds at least this much.
Outcome SmallestCodestreamBytes(Codec& codec, const SourceImage& image, EncodeSettings settings, int64_t& bytes);

// The codestream bytes of a rate's budget (the tool's --rate N and its
// default 75): N x width x height / 600 for the whole file, of which
// wrapper_bytes go to the file's boxes (a JP2 file's). Where that cannot
// hold even the picture's headers and empty packets (pictures of a few
// hundred pixels), those bytes and the rate's on top: every size encodes at
// every rate.
Outcome RateTarget(Codec& codec, const SourceImage& image, const EncodeSettings& settings, int32_t rate,
                   int64_t wrapper_bytes, int64_t& bytes);

// What KORVAX_WRITE makes of a host record (a frame of an accepted size,
// three channels of 8 or 16 bits, precision 8, the rate's budget), byte for
// byte, but on codec instead of the library-wide context: the scrambled
// file. A record the C interface would refuse is INVALID_ARGUMENT.
Outcome EncodeAsCInterface(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, std::vector<uint8_t>& file_bytes);
// The frame of such a record as the image KORVAX_WRITE codes (three
// components of bits_per_sample, unsigned), imported on codec's workers.
Outcome ImportFrame(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, SourceImage& image);

// The bytes a JP2 file of image adds around its codestream (its boxes), which
// count in the file's byte targets.
int64_t Jp2WrapperBytes(const SourceImage& image, const Jp2Extras& extras = {});

// Encoding to a quality rather than a size, for the tool's --psnr and the
// bindings.
//
// PSNR in dB of decoded against original over every sample of every
// component, the peak being the largest of the components' 2^precision - 1;
// infinite when they are equal, 0 when their planes differ in size.
double Psnr(const SourceImage& original, const DecodedImage& decoded);
// The smallest file whose decode reaches target dB with settings (whose
// layer_bytes are replaced): bisection over the byte budget, from the file
// of every pass down, to within 1/500 of its size. Where every pass of the
// 9/7 falls short, its steps are made finer (finer_steps) until it does
// not; a target that every pass at the finest steps does not reach is
// refused (LIMIT) with the PSNR it reaches, and best is left empty. The
// original's planes are kept.
Outcome EncodeForPsnr(Codec& codec, const SourceImage& original, EncodeSettings settings, OutputFormat format,
                      double target, std::vector<uint8_t>& best);

}  // namespace korvax
