#include "row_output.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "korvax/decode.h"
#include "library_host.h"

namespace korvax::tool {

std::string PgxPath(const std::string& output, size_t component)
{
    std::filesystem::path path(output);
    return (path.parent_path() / path.stem()).string() + "-" + std::to_string(component) + ".pgx";
}

std::string DescribeImage(const ComponentImage& image)
{
    const ComponentPlane& first = image.components[0];
    std::string text = std::to_string(first.width) + " x " + std::to_string(first.height) + ", " +
                       std::to_string(image.components.size()) +
                       (image.components.size() == 1 ? " component, " : " components, ") +
                       std::to_string(first.precision) + "-bit";
    return text + (first.is_signed ? " signed" : "");
}

namespace {

// Bytes gathered before they go to the file.
constexpr size_t FLUSH_BYTES = size_t{1} << 17;
// The same for rows the library gives as the file's own bytes on several
// threads: each piece is one spread of the pixel export over the workers,
// and fewer, larger spreads finish sooner (a 1024 x 768 PPM in one piece
// instead of 18 took 7 % less of the whole decode on 8 threads of a busy
// machine). One thread keeps the small pieces, whose buffer stays in its
// cache.
constexpr size_t SPREAD_FLUSH_BYTES = size_t{1} << 22;

// Bytes of one file not yet written: room taken as needed and never
// zero-filled (every byte is written before it goes out).
struct FileBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
};

// Room for capacity bytes in all, the bytes held kept.
void Reserve(FileBuffer& buffer, size_t capacity)
{
    if (capacity <= buffer.capacity) return;
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);  // default-initialised: not cleared
    if (buffer.size > 0) std::memcpy(grown.get(), buffer.bytes.get(), buffer.size);
    buffer.bytes = std::move(grown);
    buffer.capacity = capacity;
}

// Appends n bytes to the buffer and returns where they go.
uint8_t* Extend(FileBuffer& buffer, size_t n)
{
    if (n > buffer.capacity - buffer.size) Reserve(buffer, std::max(buffer.size + n, 2 * buffer.capacity));
    uint8_t* at = buffer.bytes.get() + buffer.size;
    buffer.size += n;
    return at;
}

// Rows of one component not yet written: what a band gave beyond the rows
// every component has reached (only when components of one size are
// sub-sampled differently).
struct CarriedRows {
    int32_t first_row = 0;
    int32_t rows = 0;
    std::vector<int32_t> samples;
};

struct RowWriter {
    std::string output;
    ImageFormat format = ImageFormat::PNG;
    bool grey_asked = false;
    bool started = false;
    bool pgx = false;
    ComponentImage geometry;  // the planes without samples
    std::vector<ReplacingFile> files;
    std::vector<FileBuffer> buffers;  // one per file
    std::vector<uint8_t> png_bytes;   // what the PNG writer gave (the first file's)
    std::vector<CarriedRows> carried;
    Status status;
    std::string warning;
    bool streamed = false;  // bytes went to a stream or device, where they cannot be taken back
    // A picture (PNG or PNM).
    int32_t width = 0, height = 0, channels = 0, out_channels = 0, bit_depth = 8, maxval = 255;
    int32_t sample_bytes = 1;
    int64_t full = 255;  // PNG samples are rescaled from maxval to this
    int32_t next_row = 0;
    size_t pixel_flush_bytes = FLUSH_BYTES;  // pieces of the library's pixel rows
    std::vector<uint16_t> row;
    std::vector<uint8_t> pixel_row;  // one row of the library's pixels
    std::unique_ptr<PngRowWriter> png;

    ~RowWriter()
    {
        for (ReplacingFile& file : files) AbandonReplacing(file);
    }
};

bool Fail(RowWriter& writer, Status status)
{
    if (writer.status.Ok()) writer.status = std::move(status);
    return false;
}

bool Flush(RowWriter& writer, size_t f, size_t at_least)
{
    const bool png = writer.png && f == 0;
    FileBuffer& buffer = writer.buffers[f];
    const size_t size = png ? writer.png_bytes.size() : buffer.size;
    if (size < at_least) return true;
    const std::span<const uint8_t> bytes(png ? writer.png_bytes.data() : buffer.bytes.get(), size);
    if (size > 0 && !WritePiece(writer.files[f], bytes)) return Fail(writer, FinishReplacing(writer.files[f]));
    writer.streamed = writer.streamed || writer.files[f].temporary.empty();
    if (png) writer.png_bytes.clear();
    else buffer.size = 0;
    return true;
}

bool OpenFile(RowWriter& writer, const std::string& path, const std::string& header)
{
    writer.files.emplace_back();
    writer.buffers.emplace_back();
    if (!header.empty()) std::memcpy(Extend(writer.buffers.back(), header.size()), header.data(), header.size());
    if (Status s = OpenReplacing(path, writer.files.back()); !s.Ok()) {
        writer.files.pop_back();
        return Fail(writer, s);
    }
    return true;
}

// The picture the whole-image decode would write (WritePicture and
// FitChannels there): PGX files, or one PNG or PNM of the channels asked.
bool Start(RowWriter& writer, const RowBand& band)
{
    writer.started = true;
    for (const BandComponent& part : band.components)
        writer.geometry.components.push_back(
            {part.plane.width, part.plane.height, part.plane.precision, part.plane.is_signed, {}});
    writer.carried.resize(band.components.size());
    const std::string why = WhyNotOnePicture(writer.geometry);
    writer.pgx = writer.format == ImageFormat::PGX || !why.empty();
    if (writer.pgx) {
        // Said once the files are in place: a decode that fails later says
        // only why it failed.
        if (writer.format != ImageFormat::PGX) writer.warning = why + " do not fit one picture: written as PGX files instead";
        for (size_t c = 0; c < writer.geometry.components.size(); ++c)
            if (!OpenFile(writer, PgxPath(writer.output, c), PgxHeader(writer.geometry.components[c]))) return false;
        return true;
    }
    const ComponentPlane& first = writer.geometry.components[0];
    writer.width = first.width;
    writer.height = first.height;
    writer.channels = static_cast<int32_t>(writer.geometry.components.size());
    writer.bit_depth = first.precision <= 8 ? 8 : 16;
    writer.maxval = (1 << first.precision) - 1;
    const bool ppm_asked = !writer.grey_asked && FormatFromName(writer.output) == ImageFormat::PNM &&
                           std::filesystem::path(writer.output).extension() == ".ppm";
    writer.out_channels = writer.grey_asked ? 1 : (ppm_asked ? 3 : writer.channels);
    writer.row.resize(static_cast<size_t>(writer.width) * static_cast<size_t>(writer.out_channels));
    if (writer.format == ImageFormat::PNG) {
        writer.full = (int64_t{1} << writer.bit_depth) - 1;
        writer.png = std::make_unique<PngRowWriter>();
        if (!OpenFile(writer, writer.output, "")) return false;
        const PngGeometry png{writer.width, writer.height, writer.out_channels, writer.bit_depth,
                              SignificantBits(writer.bit_depth, writer.maxval)};
        std::string error;
        if (!writer.png->Start(png, writer.png_bytes, error)) return Fail(writer, FileError(writer.output, error));
        return true;
    }
    writer.sample_bytes = writer.maxval > 255 ? 2 : 1;
    const std::string header = PnmHeader(writer.out_channels, writer.width, writer.height, writer.maxval);
    if (!OpenFile(writer, writer.output, header)) return false;
    const uint64_t pixels = static_cast<uint64_t>(writer.width) * static_cast<uint64_t>(writer.height);
    ReserveReplacing(writer.files[0], header.size() + pixels * static_cast<uint64_t>(writer.out_channels * writer.sample_bytes));
    // Rows are appended until a flush: room for them once, not regrown.
    Reserve(writer.buffers[0], writer.pixel_flush_bytes + writer.row.size() * static_cast<size_t>(writer.sample_bytes));
    return true;
}

uint16_t Clamped(int32_t v, int32_t maxval) { return static_cast<uint16_t>(v < 0 ? 0 : (v > maxval ? maxval : v)); }

// An 8-bit RGB row of a PPM, clamped and interleaved straight into the
// file's bytes: four pixels (12 bytes) at a time as two overlapping 8-byte
// writes of two 3-byte pixels each, the second putting right the bytes the
// first wrote too far. The group loop stops while those bytes still belong
// to the row's next pixel.
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef uint64_t UInt2x64 __attribute__((vector_size(16)));

void PackRgb8(const int32_t* r, const int32_t* g, const int32_t* b, size_t width, int32_t maxval, uint8_t* out)
{
    size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const Int4 zero = {0, 0, 0, 0};
    const Int4 top = {maxval, maxval, maxval, maxval};
    auto clamp = [&](const int32_t* at) {
        Int4 v;
        std::memcpy(&v, at, sizeof v);
        v = v < zero ? zero : v;
        return v > top ? top : v;
    };
    for (; x + 5 <= width; x += 4) {
        const Int4 packed = clamp(r + x) | clamp(g + x) << 8 | clamp(b + x) << 16;
        UInt2x64 pairs;
        std::memcpy(&pairs, &packed, sizeof pairs);
        pairs = (pairs & 0xFFFFFF) | ((pairs >> 8) & 0xFFFFFF000000);
        uint64_t words[2];
        std::memcpy(words, &pairs, sizeof words);
        std::memcpy(out + 3 * x, &words[0], 8);
        std::memcpy(out + 3 * x + 6, &words[1], 8);
    }
#endif
    for (; x < width; ++x) {
        out[3 * x] = static_cast<uint8_t>(Clamped(r[x], maxval));
        out[3 * x + 1] = static_cast<uint8_t>(Clamped(g[x], maxval));
        out[3 * x + 2] = static_cast<uint8_t>(Clamped(b[x], maxval));
    }
}

bool EmitRow(RowWriter& writer);

const char* const GREY_OF_COLOUR =
    "a grey .pgm cannot hold this colour image (its three components differ); write .ppm or .png";

// One row of the picture from a row of each component.
bool WritePictureRow(RowWriter& writer, const std::vector<const int32_t*>& sources)
{
    const size_t width = static_cast<size_t>(writer.width);
    if (!writer.png && writer.sample_bytes == 1 && writer.out_channels == 3 && writer.channels == 3) {
        PackRgb8(sources[0], sources[1], sources[2], width, writer.maxval, Extend(writer.buffers[0], 3 * width));
        ++writer.next_row;
        return Flush(writer, 0, FLUSH_BYTES);
    }
    uint16_t* out = writer.row.data();
    const size_t step = static_cast<size_t>(writer.out_channels);
    if (writer.out_channels == 1 && writer.channels == 3) {
        for (size_t i = 0; i < width; ++i) {
            const uint16_t r = Clamped(sources[0][i], writer.maxval);
            if (r != Clamped(sources[1][i], writer.maxval) || r != Clamped(sources[2][i], writer.maxval))
                return Fail(writer, UsageErrorAbout(writer.output, GREY_OF_COLOUR));
            out[i] = r;
        }
    } else {
        if (step == 3 && writer.channels == 3) {
            const int32_t *r = sources[0], *g = sources[1], *b = sources[2];
            for (size_t i = 0; i < width; ++i) {
                out[3 * i] = Clamped(r[i], writer.maxval);
                out[3 * i + 1] = Clamped(g[i], writer.maxval);
                out[3 * i + 2] = Clamped(b[i], writer.maxval);
            }
        } else {
            for (size_t ch = 0; ch < step; ++ch) {
                const int32_t* in = sources[writer.channels == 1 ? 0 : ch];
                for (size_t i = 0; i < width; ++i) out[i * step + ch] = Clamped(in[i], writer.maxval);
            }
        }
    }
    return EmitRow(writer);
}

// The picture row in writer.row (out_channels samples a pixel) goes out.
bool EmitRow(RowWriter& writer)
{
    uint16_t* out = writer.row.data();
    ++writer.next_row;
    const size_t n = static_cast<size_t>(writer.width) * static_cast<size_t>(writer.out_channels);
    if (writer.png) {
        if (writer.full != writer.maxval)
            for (size_t i = 0; i < n; ++i) out[i] = RescaleSample(out[i], writer.maxval, writer.full);
        std::string error;
        if (!writer.png->Row(out, error)) return Fail(writer, FileError(writer.output, error));
        return Flush(writer, 0, FLUSH_BYTES);
    }
    if (writer.buffers[0].size + n * static_cast<size_t>(writer.sample_bytes) > FLUSH_BYTES && !Flush(writer, 0, 0))
        return false;
    uint8_t* at = Extend(writer.buffers[0], n * static_cast<size_t>(writer.sample_bytes));
    if (writer.sample_bytes == 1) {
        for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(out[i]);
    } else {
        for (size_t i = 0; i < n; ++i) {
            at[2 * i] = static_cast<uint8_t>(out[i] >> 8);
            at[2 * i + 1] = static_cast<uint8_t>(out[i]);
        }
    }
    return Flush(writer, 0, FLUSH_BYTES);
}

// PGX: every component's rows go to its own file as they come.
bool WritePgxRows(RowWriter& writer, const RowBand& band)
{
    for (size_t c = 0; c < band.components.size(); ++c) {
        const BandComponent& part = band.components[c];
        const bool two_bytes = part.plane.precision > 8;
        const size_t n = static_cast<size_t>(part.rows) * static_cast<size_t>(part.plane.width);
        uint8_t* at = Extend(writer.buffers[c], n * (two_bytes ? 2 : 1));
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = static_cast<uint32_t>(part.samples[i]);
            if (two_bytes) *at++ = static_cast<uint8_t>(v >> 8);
            *at++ = static_cast<uint8_t>(v);
        }
        if (!Flush(writer, c, FLUSH_BYTES)) return false;
    }
    return true;
}

// A picture's rows: those every component has reached are written; a
// component's rows beyond them are carried to the next band.
bool WriteBandRows(RowWriter& writer, const RowBand& band)
{
    const size_t n = band.components.size();
    int32_t ready = INT32_MAX;
    for (size_t c = 0; c < n; ++c) {
        const BandComponent& part = band.components[c];
        const CarriedRows& carry = writer.carried[c];
        if (carry.first_row + carry.rows != part.first_row) return Fail(writer, CodingError(writer.output, "rows out of order"));
        ready = std::min(ready, part.first_row + part.rows);
    }
    const size_t width = static_cast<size_t>(writer.width);
    auto row_of = [&](size_t c, int32_t y) -> const int32_t* {
        const BandComponent& part = band.components[c];
        const CarriedRows& carry = writer.carried[c];
        if (y < part.first_row) return carry.samples.data() + static_cast<size_t>(y - carry.first_row) * width;
        return part.samples + static_cast<size_t>(y - part.first_row) * width;
    };
    std::vector<const int32_t*> sources(n);
    for (int32_t y = writer.next_row; y < ready; ++y) {
        for (size_t c = 0; c < n; ++c) sources[c] = row_of(c, y);
        if (!WritePictureRow(writer, sources)) return false;
    }
    for (size_t c = 0; c < n; ++c) {
        const BandComponent& part = band.components[c];
        const int32_t end = part.first_row + part.rows;
        CarriedRows next;
        next.first_row = std::min(ready, end);
        next.rows = end - next.first_row;
        next.samples.resize(static_cast<size_t>(next.rows) * width);
        for (int32_t y = next.first_row; y < end; ++y)
            std::memcpy(next.samples.data() + static_cast<size_t>(y - next.first_row) * width, row_of(c, y),
                        width * sizeof(int32_t));
        writer.carried[c] = std::move(next);
    }
    return true;
}

// A band the library gave as pixels (RowBand::pixels): for a PPM or PGM of
// the image's own channels they are the file's bytes, made straight into
// the buffer; otherwise each row goes through the picture row.
bool WritePixelBand(RowWriter& writer, const RowBand& band)
{
    const PixelRows& pixels = band.pixels;
    const BandComponent& part = band.components[0];
    if (writer.pgx || pixels.channels != writer.channels || part.first_row != writer.next_row ||
        part.plane.width != writer.width || (pixels.sample_bytes != 1 && pixels.sample_bytes != 2))
        return Fail(writer, CodingError(writer.output, "rows out of order"));
    const size_t width = static_cast<size_t>(writer.width);
    const size_t samples = width * static_cast<size_t>(pixels.channels);
    const size_t row_bytes = samples * static_cast<size_t>(pixels.sample_bytes);
    const bool two = pixels.sample_bytes == 2;
    if (!writer.png && writer.out_channels == writer.channels && pixels.sample_bytes == writer.sample_bytes) {
        FileBuffer& buffer = writer.buffers[0];
        for (int32_t y = 0, n = 0; y < part.rows; y += n) {
            const size_t piece = writer.pixel_flush_bytes;
            if (buffer.size + row_bytes > piece && !Flush(writer, 0, 0)) return false;
            const size_t room = (piece - std::min(buffer.size, piece)) / row_bytes;
            n = static_cast<int32_t>(std::clamp<size_t>(room, 1, static_cast<size_t>(part.rows - y)));
            if (!pixels.write(y, n, Extend(buffer, static_cast<size_t>(n) * row_bytes)))
                return Fail(writer, CodingError(writer.output, "rows out of order"));
            writer.next_row += n;
        }
        return Flush(writer, 0, FLUSH_BYTES);
    }
    writer.pixel_row.resize(row_bytes);
    const uint8_t* in = writer.pixel_row.data();
    auto sample = [&](size_t i) -> uint16_t {
        return two ? static_cast<uint16_t>(in[2 * i] << 8 | in[2 * i + 1]) : in[i];
    };
    for (int32_t y = 0; y < part.rows; ++y) {
        if (!pixels.write(y, 1, writer.pixel_row.data()))
            return Fail(writer, CodingError(writer.output, "rows out of order"));
        uint16_t* out = writer.row.data();
        if (writer.out_channels == writer.channels) {
            for (size_t i = 0; i < samples; ++i) out[i] = sample(i);
        } else if (writer.out_channels == 3) {
            for (size_t i = 0; i < width; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = sample(i);
        } else {
            for (size_t i = 0; i < width; ++i) {
                const uint16_t r = sample(3 * i);
                if (r != sample(3 * i + 1) || r != sample(3 * i + 2))
                    return Fail(writer, UsageErrorAbout(writer.output, GREY_OF_COLOUR));
                out[i] = r;
            }
        }
        if (!EmitRow(writer)) return false;
    }
    return true;
}

bool TakeBand(RowWriter& writer, const RowBand& band)
{
    if (!writer.started && !Start(writer, band)) return false;
    if (band.pixels.channels > 0) return WritePixelBand(writer, band);
    return writer.pgx ? WritePgxRows(writer, band) : WriteBandRows(writer, band);
}

Status Finish(RowWriter& writer)
{
    if (!writer.pgx && writer.next_row != writer.height)
        return CodingError(writer.output, "the decode gave " + std::to_string(writer.next_row) + " of " +
                                              std::to_string(writer.height) + " rows");
    if (writer.png) {
        std::string error;
        if (!writer.png->Finish(error)) return FileError(writer.output, error);
    }
    for (size_t f = 0; f < writer.files.size(); ++f) {
        if (!Flush(writer, f, 0)) return writer.status;
        if (Status s = FinishReplacing(writer.files[f]); !s.Ok()) return s;
    }
    return Success();
}

}  // namespace

RowDecodeResult DecodeRowsToFile(const std::string& input, std::span<const uint8_t> bytes,
                                 const std::string& output, ImageFormat format, bool grey_asked,
                                 const DecodeOptions& options, const std::function<Status()>& input_intact)
{
    RowDecodeResult result;
    RowWriter writer;
    writer.output = output;
    writer.format = format;
    writer.grey_asked = grey_asked;
    CodecHandle codec = CreateToolCodec();
    if (Threads(*codec) > 1) writer.pixel_flush_bytes = SPREAD_FLUSH_BYTES;
    DecodeOptions asked = options;
    asked.pixel_rows = format != ImageFormat::PGX;  // PGX files take each component's samples
    auto intact = [&] { return input_intact ? input_intact() : Success(); };
    const Outcome outcome = DecodeRows(*codec, bytes, asked, [&](const RowBand& band) {
        if (Status s = intact(); !s.Ok()) return Fail(writer, std::move(s));
        return TakeBand(writer, band);
    });
    if (Status s = intact(); !s.Ok()) Fail(writer, std::move(s));
    if (!writer.status.Ok()) {
        result.status = writer.status;
        return result;
    }
    if (!outcome.Ok() || !writer.started) {
        result.decode_failed = true;
        result.reason = outcome.reason;
        result.streamed = writer.streamed;
        result.status = CodingError(input, std::string(ReasonName(outcome.reason)) + ": " + outcome.text);
        return result;
    }
    result.status = Finish(writer);
    if (!result.status.Ok()) return result;
    if (!writer.warning.empty()) Warn(output, writer.warning);
    if (outcome.partial) result.partial = outcome.text;
    result.description = DescribeImage(writer.geometry);
    result.written = writer.pgx ? PgxPath(output, 0) : output;
    if (writer.pgx && writer.geometry.components.size() > 1)
        result.written += " .. " + PgxPath(output, writer.geometry.components.size() - 1);
    return result;
}

}  // namespace korvax::tool
