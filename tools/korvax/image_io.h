// Image files: PNG (through libpng), TIFF (libtiff), JPEG (libjpeg-turbo,
// read only), binary PNM (P5 grey, P6 RGB, maxval up to 65535) and PGX (one
// component, the conformance references' format).
//
// Readers take the file's bytes and never trust them: every size is checked
// before it is used, and a picture above MAX_RASTER_SAMPLES is refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image.h"

namespace korvax::tool {

enum class ImageFormat { UNKNOWN, PNG, PNM, PGX, TIFF };

// The format an output name asks for: .png, .ppm/.pgm/.pnm, .pgx, .tif/.tiff (any case).
ImageFormat FormatFromName(const std::string& path);

// PNG, TIFF, JPEG or PNM, told apart by their first bytes. False with a
// reason in error ("not a PNG, TIFF, JPEG or binary PNM file", "damaged PNG
// data: ...").
bool DecodeImage(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error);

// TIFF: the first page's geometry as stored, and its rows a strip or tile
// row at a time (rows interleaved, width * channels samples each, of bits
// each; min-is-white already turned to min-is-black), for files too large
// to hold whole; take returns false to stop. DecodeTiff gathers them and
// turns the picture upright.
struct TiffLayout {
    int32_t width = 0, height = 0, channels = 0, bits = 8;
    bool min_is_white = false, planar = false, tiled = false;
    int32_t orientation = 1;
    int32_t pages = 1;
};
bool IsTiff(std::span<const uint8_t> bytes);
bool ForEachTiffRow(std::span<const uint8_t> bytes, TiffLayout& layout, PictureMetadata& meta,
                    const std::function<bool(int32_t y, const uint16_t* samples, int32_t rows)>& take, std::string& error);
bool DecodeTiff(std::span<const uint8_t> bytes, Raster& raster, std::string& error);
// A Deflate-compressed, striped TIFF of 8 or 16 bits per sample (a maxval
// below the range scaled up, as in a PNG), alpha as an unassociated extra
// sample, with the ICC profile, resolution and XMP packet.
bool EncodeTiff(const Raster& raster, std::vector<uint8_t>& bytes, std::string& error);

// JPEG: grey or RGB, upright (EXIF orientation applied), ICC profile kept.
bool IsJpeg(std::span<const uint8_t> bytes);
bool DecodeJpeg(std::span<const uint8_t> bytes, Raster& raster, std::string& error);
bool DecodePng(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error);
bool DecodePnm(std::span<const uint8_t> bytes, Raster& raster, std::string& error);
// A binary PNM file's header, checked as DecodePnm checks it (the file holds
// every sample): its size, channels (1 or 3), maxval and where the samples
// start, maxval up to 255 a byte each.
struct PnmLayout {
    int32_t width = 0, height = 0, channels = 0, maxval = 0;
    size_t offset = 0;
};
bool ReadPnmLayout(std::span<const uint8_t> bytes, PnmLayout& layout, std::string& error);

// A binary PNM file read a few rows at a time, never whole, for pictures of
// any size (MAX_RASTER_SAMPLES does not apply): OpenPnmRows checks the
// header against the file's size, ReadPnmRows gives rows first to
// first + count - 1 as planes, channel c's at planes[c] (width samples a row),
// samples above maxval clamped to it (and counted).
constexpr size_t PNM_HEADER_MOST_BYTES = 65536;
struct PnmRows {
    std::FILE* file = nullptr;
    PnmLayout layout;
    int32_t next_row = 0;
    std::vector<uint8_t> bytes;
    int64_t clamped = 0;  // samples above maxval so far
    PnmRows() = default;
    PnmRows(const PnmRows&) = delete;
    PnmRows& operator=(const PnmRows&) = delete;
    ~PnmRows();
};
bool OpenPnmRows(const std::string& path, PnmRows& rows, std::string& error);
bool ReadPnmRows(PnmRows& rows, int32_t first, int32_t count, int32_t* const* planes, std::string& error);

// A PNG read a row at a time from its bytes, never as a whole raster, for
// pictures of any size (not interlaced: OpenPngRows returns false with no
// error for one, to be read whole). OpenPngRows reads the header and the
// metadata (after a pass over every row when a text chunk follows the image
// data); ReadPngRows gives rows first to first + count - 1 as planes,
// channel c's at planes[c] (width samples a row), as the raster gives them
// (palettes, low bit depths and transparency expanded); a first row before
// the last read starts again from the top.
struct PngRows {
    int32_t width = 0, height = 0, channels = 0, bit_depth = 8;
    PictureMetadata meta;
    int32_t next_row = 0;
    struct State;
    std::unique_ptr<State> state;
    PngRows();
    ~PngRows();
    PngRows(const PngRows&) = delete;
    PngRows& operator=(const PngRows&) = delete;
};
bool OpenPngRows(std::span<const uint8_t> bytes, PngRows& rows, std::string& error);
bool ReadPngRows(PngRows& rows, int32_t first, int32_t count, int32_t* const* planes, std::string& error);

// A PGX file (either byte order, signed or not, 1 to 16 bits); samples
// outside the depth's range are clamped to it.
bool DecodePgx(const std::vector<uint8_t>& bytes, ComponentPlane& plane, std::string& error);

// A PNG of 8 or 16 bits per sample; a maxval below the bit depth's range is
// scaled up to it and recorded in an sBIT chunk.
bool EncodePng(const Raster& raster, std::vector<uint8_t>& bytes, std::string& error);
// A PNG written a row at a time into a growing byte buffer (the caller may
// take the bytes written so far and clear it between rows): rows of
// width * channels full-range samples of bit_depth (8 or 16), top first.
// EncodePng writes through it.
struct PngGeometry {
    int32_t width = 0, height = 0, channels = 0, bit_depth = 8;
    int32_t significant_bits = 8;  // into sBIT when below bit_depth
    const PictureMetadata* meta = nullptr;  // iCCP, pHYs and the XMP iTXt chunk, when given
};
class PngRowWriter {
public:
    PngRowWriter();
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;
    bool Start(const PngGeometry& geometry, std::vector<uint8_t>& out, std::string& error);
    bool Row(const uint16_t* samples, std::string& error);
    bool Finish(std::string& error);

private:
    struct State;
    bool Check(bool ok, std::string& error) const;
    PngGeometry geometry;
    std::unique_ptr<State> state;
};
// The bits a maxval needs, at most bit_depth: what sBIT records.
int32_t SignificantBits(int32_t bit_depth, int32_t maxval);

// The header EncodePnm writes: P5 for one colour channel, P6 for three.
std::string PnmHeader(int32_t colours, int32_t width, int32_t height, int32_t maxval);
// The header EncodePgx writes for the plane's geometry.
std::string PgxHeader(const ComponentPlane& plane);

// P5 (1 channel) or P6 (3 channels) with the raster's maxval, 16-bit samples
// big-endian; alpha channels are not written.
std::vector<uint8_t> EncodePnm(const Raster& raster);
// "PG ML +P W H" (or -P when signed) and big-endian samples: 1 byte each up
// to 8 bits, 2 bytes each above.
std::vector<uint8_t> EncodePgx(const ComponentPlane& plane);

}  // namespace korvax::tool
