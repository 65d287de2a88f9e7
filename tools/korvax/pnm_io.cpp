// Binary PNM: P5 (grey) and P6 (RGB), maxval 1 to 65535, samples above 255
// in two bytes, most significant first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image_io.h"

namespace korvax::tool {
namespace {

// Parsing state over borrowed bytes: pos is the next unread byte and moves only forward, so each
// ReadNumber call starts where the last one stopped.
struct HeaderCursor {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and '#' comments (to the end of their line).
void SkipSpace(HeaderCursor& cursor)
{
    while (cursor.pos < cursor.bytes.size()) {
        uint8_t c = cursor.bytes[cursor.pos];
        if (c == '#') {
            while (cursor.pos < cursor.bytes.size() && cursor.bytes[cursor.pos] != '\n') ++cursor.pos;
        } else if (IsSpace(c)) {
            ++cursor.pos;
        } else {
            return;
        }
    }
}

// A decimal number of the header, at most limit; false when it is missing,
// too large or not followed by white space.
bool ReadNumber(HeaderCursor& cursor, int64_t limit, int64_t& value)
{
    SkipSpace(cursor);
    value = 0;
    size_t start = cursor.pos;
    while (cursor.pos < cursor.bytes.size() && cursor.bytes[cursor.pos] >= '0' && cursor.bytes[cursor.pos] <= '9') {
        value = value * 10 + (cursor.bytes[cursor.pos] - '0');
        // Checked after every digit, so value stays near the limit however long the digit run is.
        // With limit 65535, "65536" goes 6, 65, 655, 6553, 65536 and fails at its last digit.
        if (value > limit) return false;
        ++cursor.pos;
    }
    // At least one digit is required, and the number must end at white space inside the bytes. A
    // number cut off by the end of the head is thus refused, not taken as a shorter one. The
    // cursor stays on that white space.
    return cursor.pos > start && cursor.pos < cursor.bytes.size() && IsSpace(cursor.bytes[cursor.pos]);
}


// The header of a file of file_size bytes whose first bytes are `head`:
// sides up to side_limit, at most most_samples samples, all of them in the
// file.
bool ReadPnmHeader(std::span<const uint8_t> head, int64_t file_size, int64_t side_limit, int64_t most_samples,
                   PnmLayout& layout, std::string& error)
{
    const std::span<const uint8_t>& bytes = head;
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) {
        error = "not a binary PGM or PPM file (P5 or P6)";
        return false;
    }
    HeaderCursor cursor{bytes, 2};
    int64_t width = 0;
    int64_t height = 0;
    int64_t maxval = 0;
    // ReadNumber accepts 0, so zeros are refused here. The calls run in file order and stop at the
    // first failure.
    if (!ReadNumber(cursor, side_limit, width) || !ReadNumber(cursor, side_limit, height) ||
        !ReadNumber(cursor, 65535, maxval) || width == 0 || height == 0 || maxval == 0) {
        error = "damaged PNM header (width, height and maxval 1 to 65535 expected)";
        return false;
    }
    // Exactly one byte is passed, not a SkipSpace call: a first sample of 10 or 32 looks like
    // white space and would be lost.
    ++cursor.pos;  // the single white-space character before the samples
    int64_t channels = bytes[1] == '6' ? 3 : 1;
    int64_t count = width * height * channels;
    if (count > most_samples) {
        error = "the picture is too large";
        return false;
    }
    int64_t sample_bytes = maxval > 255 ? 2 : 1;
    // Only a shortage is an error; bytes after the last sample are let through. A 2 x 2 P6 picture
    // with maxval 65535 needs 2 * 2 * 3 * 2 = 24 bytes after the header.
    if (file_size - static_cast<int64_t>(cursor.pos) < count * sample_bytes) {
        error = "the PNM file ends before its last sample";
        return false;
    }
    // The layout is filled only after every check has passed, so a failed call leaves it
    // untouched.
    layout.width = static_cast<int32_t>(width);
    layout.height = static_cast<int32_t>(height);
    layout.channels = static_cast<int32_t>(channels);
    layout.maxval = static_cast<int32_t>(maxval);
    layout.offset = cursor.pos;
    return true;
}

}  // namespace

bool ReadPnmLayout(std::span<const uint8_t> bytes, PnmLayout& layout, std::string& error)
{
    // The whole file is in memory here, so the head and the file size are the same bytes.
    return ReadPnmHeader(bytes, static_cast<int64_t>(bytes.size()), MAX_RASTER_SAMPLES, MAX_RASTER_SAMPLES, layout,
                         error);
}

// ---- Rows ----

PnmRows::~PnmRows()
{
    if (file != nullptr) std::fclose(file);
}

bool OpenPnmRows(const std::string& path, PnmRows& rows, std::string& error)
{
    // The handle belongs to rows from here on, so the failure returns below leave the closing to
    // its destructor.
    rows.file = std::fopen(path.c_str(), "rb");
    if (rows.file == nullptr) {
        error = "cannot be opened";
        return false;
    }
    std::vector<uint8_t> head(PNM_HEADER_MOST_BYTES);
    const size_t got = std::fread(head.data(), 1, head.size(), rows.file);
    // A file shorter than the head buffer must not be parsed into the zero bytes left behind it.
    head.resize(got);
    // Stays -1 when the seek fails, and ftello gives -1 on its own failure, so one test covers
    // both. Input that cannot seek, such as a pipe, ends here.
    int64_t size = -1;
    if (std::fseek(rows.file, 0, SEEK_END) == 0) size = static_cast<int64_t>(ftello(rows.file));
    if (size < 0) {
        error = "cannot be read";
        return false;
    }
    // Every side and every row within the codec's 32-bit coordinates.
    constexpr int64_t SIDE_LIMIT = INT32_MAX / 3;
    // With sides up to 715827882, width * height * 3 is about 1.5e18 and fits in 64 bits. The
    // sample limit of INT64_MAX / 8 then leaves room for doubling the count to bytes.
    if (!ReadPnmHeader(head, size, SIDE_LIMIT, INT64_MAX / 8, rows.layout, error)) return false;
    // Reading the head and measuring the size moved the file position, so it goes back to the
    // first sample, where next_row = 0 expects it.
    if (fseeko(rows.file, static_cast<off_t>(rows.layout.offset), SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    rows.next_row = 0;
    return true;
}

// Writes rows first to first + count - 1 into one plane per channel. Each plane needs room for
// count * width values, and row first lands at its start, whatever first is.
bool ReadPnmRows(PnmRows& rows, int32_t first, int32_t count, int32_t* const* planes, std::string& error)
{
    const PnmLayout& layout = rows.layout;
    const size_t sample_bytes = layout.maxval > 255 ? 2 : 1;
    const size_t width = static_cast<size_t>(layout.width);
    const size_t row_bytes = width * static_cast<size_t>(layout.channels) * sample_bytes;
    // Reading on from the last call needs no seek. Otherwise the start is computed: at width 100,
    // P6 and maxval 1023, a row is 600 bytes, so row 5 starts 3000 bytes after the offset.
    if (first != rows.next_row &&
        fseeko(rows.file, static_cast<off_t>(layout.offset + static_cast<size_t>(first) * row_bytes), SEEK_SET) != 0) {
        error = "cannot be read";
        return false;
    }
    const int32_t top = layout.maxval;
    for (int32_t y = 0; y < count; ++y) {
        // The buffer lives in rows, so later rows and calls reuse its memory.
        rows.bytes.resize(row_bytes);
        if (std::fread(rows.bytes.data(), 1, row_bytes, rows.file) != row_bytes) {
            error = "the PNM file ends before its last sample";
            return false;
        }
        const uint8_t* in = rows.bytes.data();
        for (int32_t c = 0; c < layout.channels; ++c) {
            int32_t* out = planes[c] + static_cast<size_t>(y) * width;
            const size_t step = static_cast<size_t>(layout.channels);
            if (sample_bytes == 1) {
                for (size_t x = 0; x < width; ++x) out[x] = in[x * step + static_cast<size_t>(c)];
            } else {
                for (size_t x = 0; x < width; ++x) {
                    // Pixel 2, channel 1 of an RGB row is sample 2 * 3 + 1 = 7, at bytes 14 and
                    // 15; bytes 3 and 255 there give 3 * 256 + 255 = 1023.
                    const uint8_t* p = in + 2 * (x * step + static_cast<size_t>(c));
                    out[x] = p[0] << 8 | p[1];
                }
            }
            // Samples above maxval are out of the format: clamped to it.
            for (size_t x = 0; x < width; ++x) {
                // Counted before the next line clamps the value, as afterwards no sample would
                // exceed top.
                rows.clamped += out[x] > top ? 1 : 0;
                out[x] = std::min(out[x], top);
            }
        }
    }
    rows.next_row = first + count;
    return true;
}

bool DecodePnm(std::span<const uint8_t> bytes, Raster& raster, std::string& error)
{
    PnmLayout layout;
    if (!ReadPnmLayout(bytes, layout, error)) return false;
    const int64_t count = int64_t{layout.width} * layout.height * layout.channels;
    const int32_t maxval = layout.maxval;
    const int64_t sample_bytes = maxval > 255 ? 2 : 1;
    // Built aside and moved into raster at the end, so a failed decode leaves the caller's raster
    // as it was.
    Raster result;
    result.width = layout.width;
    result.height = layout.height;
    result.channels = layout.channels;
    // The depth is that of the stored sample, not of maxval: maxval 1023 gives bit_depth 16 and
    // keeps 1023 in maxval.
    result.bit_depth = maxval > 255 ? 16 : 8;
    result.maxval = maxval;
    result.samples.resize(static_cast<size_t>(count));
    const uint8_t* in = bytes.data() + layout.offset;
    uint16_t* out = result.samples.data();
    const size_t n = result.samples.size();
    if (sample_bytes == 1) {
        for (size_t i = 0; i < n; ++i) out[i] = in[i];
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]);
    }
    // Samples above maxval are out of the format; they are clamped to it.
    if (maxval != 255 && maxval != 65535) {
        // Reached only when a stored sample can exceed maxval; one byte cannot pass 255, nor two
        // bytes 65535.
        const uint16_t top = static_cast<uint16_t>(maxval);
        for (size_t i = 0; i < n; ++i) {
            result.clamped += out[i] > top ? 1 : 0;
            out[i] = out[i] > top ? top : out[i];
        }
    }
    raster = std::move(result);
    return true;
}

std::string PnmHeader(int32_t colours, int32_t width, int32_t height, int32_t maxval)
{
    // Ends in a single newline, the one white-space byte the reader skips before the samples.
    // Three colours, 640 x 480 and maxval 255 give "P6\n640 480\n255\n", 15 bytes.
    return std::string(colours == 1 ? "P5\n" : "P6\n") + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval) + "\n";
}

std::vector<uint8_t> EncodePnm(const Raster& raster)
{
    // The file's channel count may be lower than the raster's: a grey picture stored with three
    // channels goes out as P5.
    int32_t colours = IsGrey(raster) ? 1 : 3;
    std::string header = PnmHeader(colours, raster.width, raster.height, raster.maxval);
    size_t pixels = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    size_t sample_bytes = raster.maxval > 255 ? 2 : 1;
    // Sized exactly up front, so the loops below write by pointer and never grow the vector.
    std::vector<uint8_t> out(header.size() + pixels * colours * sample_bytes);
    std::copy(header.begin(), header.end(), out.begin());
    uint8_t* at = out.data() + header.size();
    const uint16_t* in = raster.samples.data();
    const size_t step = static_cast<size_t>(raster.channels);
    if (static_cast<size_t>(colours) == step) {
        // The raster's samples in order: one tight loop.
        const size_t n = pixels * step;
        if (sample_bytes == 1) {
            for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(in[i]);
        } else {
            for (size_t i = 0; i < n; ++i) {
                at[2 * i] = static_cast<uint8_t>(in[i] >> 8);
                at[2 * i + 1] = static_cast<uint8_t>(in[i]);
            }
        }
        return out;
    }
    for (size_t i = 0; i < pixels; ++i) {
        for (int32_t c = 0; c < colours; ++c) {
            // Takes the first colours samples of each pixel and steps over the rest. With step 3
            // and colours 1, pixel 4 is read from in[12].
            uint16_t v = in[i * step + c];
            if (sample_bytes == 2) *at++ = static_cast<uint8_t>(v >> 8);
            *at++ = static_cast<uint8_t>(v);
        }
    }
    return out;
}

}  // namespace korvax::tool
