// The library's C++ interface: what the tool, the tests, the benchmarks and
// the bindings use instead of module internals. Each Codec is an independent
// codec context: one call at a time on one Codec, any number of Codecs in
// any number of threads at once. Nothing here throws; every failure comes
// back as an Outcome with a reason code and a short text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "api/jp2_boxes.h"
#include "common/params.h"
#include "common/reason.h"

namespace korvax {

struct Codec;
struct CodecDeleter {
    void operator()(Codec* codec) const;
};
using CodecHandle = std::unique_ptr<Codec, CodecDeleter>;

// A new codec context with its own workspaces.
CodecHandle CreateCodec();

// The threads the codec's code-blocks are coded on: threads (at most 64),
// or with 0 (the default) KORVAX_THREADS from the environment, else one per
// hardware thread up to 16. 1 codes in the caller's thread alone. The
// helper threads start with the first call that needs them and end with
// the codec; the output is the same for every count.
void SetThreads(Codec& codec, int32_t threads);
int32_t Threads(Codec& codec);

// The most memory one decode or encode on the codec may take for its image
// planes, parameter records, tile structures and coded data: by default
// 2 GiB, which holds an 8192 x 8192 image of four components. A call that
// needs more is refused as beyond the codec's limits (Reason::LIMIT), with
// the figures, before it takes the memory.
void SetMemoryLimit(Codec& codec, uint64_t bytes);
uint64_t MemoryLimit(const Codec& codec);

// Why a call did not succeed (Reason, common/reason.h), for programs;
// Outcome::text says it for people ("tile-part length 195942 runs past the
// end at byte 112").
// A decode with DecodeOptions::partial of a codestream cut short or with
// damaged packet data succeeds (Ok) with partial set: the image holds what
// the complete packets give, and text says what was missing and why
// ("the codestream ends before EOC at byte 5000; tile 0: 17 of 96 packets
// (the tile's data ends before its last packet)").
struct Outcome {
    Reason reason = Reason::NONE;
    std::string text;
    bool partial = false;
    bool Ok() const { return reason == Reason::NONE; }
};

// "not a JPEG 2000 file", "unsupported", "damaged", ... for a reason code.
const char* ReasonName(Reason reason);

// ---- Decoding -------------------------------------------------------------

struct DecodeOptions {
    // Discard this many of the highest resolution levels (0 to 32, below
    // every tile-component's levels): the image then has that resolution's
    // size, every coordinate ceil(x / 2^reduce).
    int32_t reduce = 0;
    // A window on the reference grid (x0, y0 inclusive, x1, y1 exclusive),
    // clipped to the image; only what reaches it is decoded, and the result
    // is that window (at the reduced resolution with reduce). It equals the
    // same window cut from a whole decode.
    bool has_region = false;
    int64_t region_x0 = 0, region_y0 = 0, region_x1 = 0, region_y1 = 0;
    int32_t max_layers = 0;  // decode only the first this many quality layers; 0: all
    // A codestream cut short (also in a JP2 file's codestream box) or with
    // damaged packet data decodes from the packets that are complete, the
    // rest of the image as if its coefficients were 0, and the Outcome is
    // partial; without it such a file is refused as damaged. Damage in the
    // main header is refused either way.
    bool partial = false;
    // DecodeRows only: give the rows as interleaved pixels where the image
    // allows (RowBand::pixels), made straight from the inverse wavelets'
    // output; Decode ignores it.
    bool pixel_rows = false;
};

struct DecodedComponent {
    int32_t x0 = 0, y0 = 0;  // the plane's first sample on the component's grid
    int32_t width = 0, height = 0;
    int32_t dx = 1, dy = 1;
    int32_t precision = 0;
    bool is_signed = false;
    SamplePlane samples;  // width * height, row-major
};

struct DecodedImage {
    // The decoded area on the reference grid (after reduce and region).
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::vector<DecodedComponent> components;
};

// Decodes a file's bytes: a plain codestream, a JP2 file or this system's
// scrambled codestream. On failure the image is left empty.
Outcome Decode(Codec& codec, std::span<const uint8_t> file_bytes, const DecodeOptions& options,
               DecodedImage& image);

// How many tiles the decodes of every Codec in this process have
// reconstructed so far: a window decode counts only the tiles it reaches.
// Cheap to read from any thread; meant for tests and diagnostics.
uint64_t TilesDecoded();

// ---- Encoding -------------------------------------------------------------

enum class OutputFormat { CODESTREAM, SCRAMBLED, JP2 };

// Encodes image with params (layer budgets in the tile parameters, as the
// codestream writer takes them) into at most capacity bytes of codestream,
// then wraps it as format asks. With params.last_layer_every_pass the
// codestream starts in capacity bytes and takes what its passes need
// beyond them, up to 2^31 - 1. The image's planes serve as the encoder's
// working planes: their samples are not kept.
// A JP2 file carries extras (the ICC profile, alpha, resolution, XMP).
Outcome Encode(Codec& codec, Image& image, CodingParameters& params, int64_t capacity, OutputFormat format,
               std::vector<uint8_t>& file_bytes, const Jp2Extras& extras = {});

}  // namespace korvax

// The codestream description (Describe, DescribeJson) and the decode tile
// row by tile row (DecodeRows) need Outcome above.
#include "api/decode_rows.h"
#include "api/describe.h"
