// TIFF files through libtiff, read from and written to memory: 1 to 16 bits
// per sample, grey, grey + alpha, RGB and RGBA (min-is-black or
// min-is-white), chunky or planar, striped or tiled, every compression the
// library decodes (none, LZW, Deflate, PackBits ...), classic or BigTIFF.
// The first page is read; more are named in a warning. Rows are read one
// strip or tile row at a time (ForEachTiffRow), never the whole file's
// samples at once; DecodeTiff gathers them into a raster and applies the
// orientation. ICC profile, resolution and XMP packet go into the raster's
// metadata and are written back by EncodeTiff.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image_io.h"

namespace korvax::tool {
namespace {

// A file in memory for libtiff's client procedures: reading from bytes, or
// writing into a growing buffer.
struct MemoryFile {
    // Source when reading: the caller's bytes, borrowed and not copied, so they must stay valid
    // until the TIFF is closed.
    const uint8_t* data = nullptr;
    // Set when writing; a null pointer here marks the file as read-only, and WriteProc then
    // reports 0 bytes written.
    std::vector<uint8_t>* out = nullptr;
    // End of the file for ReadProc and for seeks from the end. When writing it grows with the
    // highest byte written.
    uint64_t size = 0;
    uint64_t position = 0;
};

// Copies what is left at the position and returns a short count near the end: with size 100 and
// position 95, a request for 10 yields 5. At or past the end it returns 0, which also keeps the
// subtraction below from wrapping.
tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto& f = *static_cast<MemoryFile*>(handle);
    if (size < 0 || f.position >= f.size) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), f.size - f.position);
    // In write mode reads come from the output buffer, so libtiff can look back at what it has
    // already written. The pointer is fetched on each call because a resize in WriteProc may move
    // the buffer.
    const uint8_t* source = f.out != nullptr ? f.out->data() : f.data;
    std::memcpy(buffer, source + f.position, static_cast<size_t>(n));
    f.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto& f = *static_cast<MemoryFile*>(handle);
    if (f.out == nullptr || size < 0) return 0;
    const uint64_t end = f.position + static_cast<uint64_t>(size);
    // Grows for data past the end; if a seek left a gap, resize fills it with zeros. A write
    // inside the file overwrites in place: 4 bytes at position 4 of a 1000-byte file give end 8,
    // and both buffer and size stay at 1000.
    if (end > f.out->size()) f.out->resize(static_cast<size_t>(end));
    std::memcpy(f.out->data() + f.position, buffer, static_cast<size_t>(size));
    f.position = end;
    f.size = std::max<uint64_t>(f.size, end);
    return size;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto& f = *static_cast<MemoryFile*>(handle);
    uint64_t base = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.size : 0;
    // toff_t is unsigned, so a negative offset arrives as a huge number and the sum wraps to the
    // right place: -10 from the end of a 100-byte file gives 90. Positions past the end are
    // accepted here; ReadProc and WriteProc deal with them.
    f.position = base + offset;
    return f.position;
}

// Nothing to release: the bytes and the output buffer belong to the caller and outlive the TIFF
// handle.
int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
// Returning 0 declines memory mapping, so libtiff goes through ReadProc and SeekProc instead.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff's messages: the first error of an open file becomes the reason.
thread_local std::string* tiff_error = nullptr;

// Keeps the first message, since later ones tend to be consequences of it. The target must
// therefore be empty when a file is opened, which is why the callers clear their error string
// before OpenMemory.
int OnTiffError(TIFF*, void*, const char* module, const char* format, va_list args)
{
    if (tiff_error != nullptr && tiff_error->empty()) {
        // vsnprintf cuts a longer message at 255 characters and still terminates it.
        char text[256];
        std::vsnprintf(text, sizeof text, format, args);
        *tiff_error = std::string(module != nullptr ? module : "TIFF") + ": " + text;
    }
    // Non-zero tells libtiff the message is dealt with, so its global handler does not print it as
    // well.
    return 1;
}

// Drops warnings; without this handler libtiff would print them to standard error.
int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the TIFF on every way out of a function, early error returns included. Declare it after
// the MemoryFile it reads or writes: TIFFClose may still call the client procedures, so the file
// has to be destroyed later than the handle.
struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle()
    {
        if (tiff != nullptr) TIFFClose(tiff);
    }
};

// Opens file through the procedures above, or returns null with libtiff's reason, if it gave one,
// in error. Both file and error are kept by pointer and must outlive the returned TIFF.
TIFF* OpenMemory(MemoryFile& file, const char* mode, std::string& error)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, nullptr);
    // A hostile header may ask libtiff for large buffers: at most 512 MiB at once.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{1} << 29);
    // Set before the open so that messages about a bad header are caught too. The pointer is per
    // thread, and opening another file on the same thread redirects messages to that file's
    // string.
    tiff_error = &error;
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                   UnmapProc, options);
    // libtiff copies what it needs from the options during the open, so they can go at once,
    // whether or not it succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

// Unpacks count samples of bits each (1 to 16) from a big-endian bit
// stream (libtiff hands 16-bit samples in the machine's order already).
void Unpack(const uint8_t* row, int32_t bits, int64_t first, int64_t count, int64_t step, uint16_t* out)
{
    // The two common depths are whole array elements and skip the bit loop. step spreads the
    // output: 1 fills it densely, the channel count fills one channel of interleaved pixels.
    if (bits == 8) {
        for (int64_t i = 0; i < count; ++i) out[i * step] = row[first + i];
        return;
    }
    if (bits == 16) {
        const uint16_t* wide = reinterpret_cast<const uint16_t*>(row);
        for (int64_t i = 0; i < count; ++i) out[i * step] = wide[first + i];
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        // Samples are packed without regard to byte borders, highest bit first. With 12 bits,
        // sample 1 starts at bit 12: the low half of byte 1 gives its top 4 bits and byte 2 the
        // other 8.
        const int64_t bit = (first + i) * bits;
        uint32_t v = 0;
        for (int32_t b = 0; b < bits; ++b) {
            const int64_t at = bit + b;
            v = v << 1 | ((row[at >> 3] >> (7 - (at & 7))) & 1);
        }
        out[i * step] = static_cast<uint16_t>(v);
    }
}

// The first page's geometry, checked; false with the reason.
bool ReadLayout(TIFF* tiff, TiffLayout& layout, std::string& error)
{
    uint32_t width = 0, height = 0;
    // Starting values stand for tags that are absent and have no default in libtiff; a width or
    // height left at 0 is refused below.
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    // A missing photometric tag is guessed from the sample count instead of failing the file.
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // The comma expression stores the reason and then returns false; the same form is used for the
    // errors below.
    if (format == SAMPLEFORMAT_IEEEFP) return error = "floating-point samples are not supported (1 to 16-bit unsigned integers are)", false;
    if (format == SAMPLEFORMAT_INT) return error = "signed samples are not supported (1 to 16-bit unsigned integers are)", false;
    if (format != SAMPLEFORMAT_UINT) return error = "sample format " + std::to_string(format) + " is not supported", false;
    if (bits < 1 || bits > 16) return error = std::to_string(bits) + "-bit samples are not supported (1 to 16 bits are)", false;
    int32_t colours = 0;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) colours = 1;
    else if (photometric == PHOTOMETRIC_RGB) colours = 3;
    else return error = "photometric interpretation " + std::to_string(photometric) + " is not supported (grey and RGB are)", false;
    // Grey may have 1 or 2 samples and RGB 3 or 4; the one extra is taken as alpha.
    if (samples < colours || samples > colours + 1)
        return error = std::to_string(samples) + " samples per pixel for " + (colours == 1 ? "grey" : "RGB") +
                       " are not supported (the colours and at most one alpha channel)", false;
    if (width == 0 || height == 0 || int64_t{width} * height * samples > MAX_RASTER_SAMPLES)
        return error = "the picture is empty or too large", false;
    layout.width = static_cast<int32_t>(width);
    layout.height = static_cast<int32_t>(height);
    layout.channels = samples;
    layout.bits = bits;
    layout.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
    layout.planar = planar == PLANARCONFIG_SEPARATE;
    layout.tiled = TIFFIsTiled(tiff) != 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    // A value outside the eight defined orientations counts as upright rather than as an error.
    layout.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    layout.pages = TIFFNumberOfDirectories(tiff);
    return true;
}

// Copies the optional metadata; absent tags leave the fields of meta as they were. The pointers
// libtiff returns belong to it and end with the handle, hence the copies.
void ReadMetadata(TIFF* tiff, PictureMetadata& meta)
{
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &count, &data) && data != nullptr)
        meta.icc.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
    if (TIFFGetField(tiff, TIFFTAG_XMLPACKET, &count, &data) && data != nullptr)
        meta.xmp.assign(static_cast<const char*>(data), count);
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) && x > 0 && y > 0 &&
        unit != RESUNIT_NONE) {
        // Converts to dots per metre: 300 per inch is 300 / 0.0254, about 11811, and 118.11 per
        // centimetre gives the same.
        const double per_metre = unit == RESUNIT_CENTIMETER ? 100.0 : 1.0 / 0.0254;
        meta.x_per_metre = x * per_metre;
        meta.y_per_metre = y * per_metre;
    }
}

// Rows y0 .. y0 + rows - 1 of plane sample (or every sample when chunky)
// from one strip or tile row buffer into the interleaved rows.
bool ReadBand(TIFF* tiff, const TiffLayout& layout, int32_t y0, int32_t rows, std::vector<uint8_t>& buffer,
              std::vector<uint16_t>& band, std::string& error)
{
    const int64_t channels = layout.channels;
    // Chunky data is read in one pass with all channels together, planar data in one pass per
    // channel, each pass filling its own places in band.
    const int32_t planes = layout.planar ? layout.channels : 1;
    const int64_t per_pixel = layout.planar ? 1 : channels;
    band.assign(static_cast<size_t>(int64_t{layout.width} * rows * channels), 0);
    for (int32_t p = 0; p < planes; ++p) {
        if (!layout.tiled) {
            // The band is one strip (of every plane, when planar).
            const tmsize_t scanline = TIFFScanlineSize(tiff);
            const tmsize_t strip_bytes = TIFFStripSize(tiff);
            // The strip must hold all the rows asked for, or the unpacking below would run past
            // the buffer.
            if (scanline <= 0 || strip_bytes < scanline * rows) return error = "damaged TIFF strip size", false;
            buffer.resize(static_cast<size_t>(strip_bytes));
            const uint32_t strip = TIFFComputeStrip(tiff, static_cast<uint32_t>(y0), static_cast<uint16_t>(p));
            // Fewer bytes than the rows need counts as damage. A message already given by libtiff
            // is preferred to the general one.
            if (TIFFReadEncodedStrip(tiff, strip, buffer.data(), scanline * rows) < scanline * rows)
                return error = error.empty() ? "damaged TIFF data in the strip of row " + std::to_string(y0) : error, false;
            for (int32_t r = 0; r < rows; ++r) {
                // Plane p starts at channel p of the row. For planar RGB, p = 1 writes places 1,
                // 4, 7 and so on; for chunky data p is 0 and the step 1, filling the row in order.
                uint16_t* out = band.data() + static_cast<size_t>(int64_t{r} * layout.width * channels + p);
                Unpack(buffer.data() + static_cast<size_t>(r * scanline), layout.bits, 0, int64_t{layout.width} * per_pixel,
                       layout.planar ? channels : 1, out);
            }
            continue;
        }
        uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
        const tmsize_t tile_bytes = TIFFTileSize(tiff);
        if (tile_width == 0 || tile_height == 0 || tile_bytes <= 0) return error = "damaged TIFF tile size", false;
        buffer.resize(static_cast<size_t>(tile_bytes));
        const tmsize_t tile_row_bytes = TIFFTileRowSize(tiff);
        for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(layout.width); x0 += tile_width) {
            if (TIFFReadTile(tiff, buffer.data(), x0, static_cast<uint32_t>(y0), 0, static_cast<uint16_t>(p)) < 0)
                return error = error.empty() ? "damaged TIFF tile at (" + std::to_string(x0) + ", " + std::to_string(y0) + ")" : error,
                       false;
            // Tiles at the right edge are stored full size with padding, which is left out here:
            // at width 100 with 64-pixel tiles, the second tile gives 36 pixels.
            const int64_t across = std::min<int64_t>(tile_width, layout.width - x0);
            for (int32_t r = 0; r < rows; ++r) {
                uint16_t* out = band.data() + static_cast<size_t>((int64_t{r} * layout.width + x0) * channels + p);
                Unpack(buffer.data() + static_cast<size_t>(r * tile_row_bytes), layout.bits, 0, across * per_pixel,
                       layout.planar ? channels : 1, out);
            }
        }
    }
    if (layout.min_is_white) {
        // Turns min-is-white into min-is-black: with 4 bits top is 15, so 3 becomes 12. The stride
        // of one pixel inverts the grey sample and leaves an alpha sample alone.
        const uint16_t top = static_cast<uint16_t>((1 << layout.bits) - 1);
        for (size_t i = 0; i < band.size(); i += static_cast<size_t>(channels)) band[i] = static_cast<uint16_t>(top - band[i]);
    }
    return true;
}

}  // namespace

// Checks the byte order mark (II little-endian, MM big-endian) and the version in that order: 42
// for classic TIFF, 43 for BigTIFF. The rest of the header is left to libtiff.
bool IsTiff(std::span<const uint8_t> bytes)
{
    return bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && (bytes[2] == 42 || bytes[2] == 43) && bytes[3] == 0) ||
                                 (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && (bytes[3] == 42 || bytes[3] == 43)));
}

// Layout and meta are filled before the first call of take, so the callback may rely on them. The
// samples it gets are valid during that call, since the band buffer is reused. If take returns
// false the reading stops with false, and error is not set here.
bool ForEachTiffRow(std::span<const uint8_t> bytes, TiffLayout& layout, PictureMetadata& meta,
                    const std::function<bool(int32_t y, const uint16_t* samples, int32_t rows)>& take, std::string& error)
{
    MemoryFile file{bytes.data(), nullptr, bytes.size(), 0};
    error.clear();
    TiffHandle handle;
    handle.tiff = OpenMemory(file, "rm", error);
    if (handle.tiff == nullptr) {
        if (error.empty()) error = "not a TIFF file libtiff can open";
        return false;
    }
    if (!ReadLayout(handle.tiff, layout, error)) return false;
    ReadMetadata(handle.tiff, meta);
    uint32_t band_rows = 0;
    if (layout.tiled) TIFFGetField(handle.tiff, TIFFTAG_TILELENGTH, &band_rows);
    else TIFFGetFieldDefaulted(handle.tiff, TIFFTAG_ROWSPERSTRIP, &band_rows);
    // A missing rows-per-strip tag defaults to a huge number meaning one strip for the whole
    // picture; the limit turns that into the height.
    band_rows = std::min<uint32_t>(band_rows, static_cast<uint32_t>(layout.height));
    if (band_rows == 0) return error = "damaged TIFF tile size", false;
    std::vector<uint8_t> buffer;
    std::vector<uint16_t> band;
    for (int32_t y = 0; y < layout.height; y += static_cast<int32_t>(band_rows)) {
        // The last band may be shorter: height 100 in bands of 64 gives 64 rows and then 36.
        const int32_t rows = static_cast<int32_t>(std::min<int64_t>(band_rows, layout.height - y));
        if (!ReadBand(handle.tiff, layout, y, rows, buffer, band, error)) return false;
        if (!take(y, band.data(), rows)) return false;
    }
    return true;
}

// Gathers the bands in a local raster, so the caller's raster is untouched when reading fails
// partway.
bool DecodeTiff(std::span<const uint8_t> bytes, Raster& raster, std::string& error)
{
    TiffLayout layout;
    Raster stored;
    bool sized = false;
    const bool read = ForEachTiffRow(
        bytes, layout, stored.meta,
        [&](int32_t y, const uint16_t* samples, int32_t rows) {
            // The size is known once the header has been read, so the raster is set up at the
            // first band.
            if (!sized) {
                stored.width = layout.width;
                stored.height = layout.height;
                stored.channels = layout.channels;
                stored.bit_depth = layout.bits <= 8 ? 8 : 16;
                // Samples keep their stored values: a 4-bit picture sits in an 8-bit raster with
                // maxval 15.
                stored.maxval = (1 << layout.bits) - 1;
                stored.samples.resize(static_cast<size_t>(int64_t{layout.width} * layout.height * layout.channels));
                sized = true;
            }
            const size_t row = static_cast<size_t>(layout.width) * static_cast<size_t>(layout.channels);
            std::copy_n(samples, row * static_cast<size_t>(rows), stored.samples.data() + row * static_cast<size_t>(y));
            return true;
        },
        error);
    if (!read) return false;
    if (layout.pages > 1)
        stored.meta.warning = "the first of the TIFF file's " + std::to_string(layout.pages) + " pages is read";
    raster = UprightRaster(std::move(stored), layout.orientation);
    return true;
}

// Writes a Deflate-compressed, chunky TIFF into a local buffer and hands it to bytes at the end,
// so a failure leaves bytes unchanged.
bool EncodeTiff(const Raster& raster, std::vector<uint8_t>& bytes, std::string& error)
{
    // No tag below records maxval, so samples reaching only 15 in an 8-bit file would look almost
    // black if written as they are.
    const Raster full = HasFullRange(raster) ? raster : WithBitDepth(raster, raster.bit_depth);
    std::vector<uint8_t> out;
    MemoryFile file{nullptr, &out, 0, 0};
    error.clear();
    {
        // The inner block ends the handle's life before out is used, because TIFFClose may still
        // write to it.
        TiffHandle handle;
        handle.tiff = OpenMemory(file, "w", error);
        if (handle.tiff == nullptr) return error = error.empty() ? "libtiff cannot write" : error, false;
        TIFF* tiff = handle.tiff;
        const int32_t colours = IsGrey(raster) ? 1 : 3;
        // The tags must be set before the first row is written, as libtiff fixes the layout then;
        // the sample count comes before the extra samples, which are checked against it.
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(raster.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(raster.height));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(raster.bit_depth));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(raster.channels));
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, colours == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        if (HasAlpha(raster)) {
            // Declares the last channel as alpha that has not been multiplied into the colours.
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        const size_t row_samples = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.channels);
        const size_t row_bytes = row_samples * static_cast<size_t>(raster.bit_depth / 8);
        // Aims at strips of about 64 KiB, with at least one row: 1000 RGB pixels of 8 bits take
        // 3000 bytes a row, so 21 rows.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 16) / row_bytes)));
        const PictureMetadata& meta = raster.meta;
        if (!meta.icc.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(meta.icc.size()), meta.icc.data());
        if (!meta.xmp.empty()) TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(meta.xmp.size()), meta.xmp.data());
        if (meta.x_per_metre > 0 && meta.y_per_metre > 0) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(meta.x_per_metre / 100.0));
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(meta.y_per_metre / 100.0));
        }
        std::vector<uint8_t> row(row_bytes);
        for (int32_t y = 0; y < raster.height; ++y) {
            const uint16_t* samples = full.samples.data() + static_cast<size_t>(y) * row_samples;
            if (raster.bit_depth == 8) {
                for (size_t i = 0; i < row_samples; ++i) row[i] = static_cast<uint8_t>(samples[i]);
            } else {
                std::memcpy(row.data(), samples, row_bytes);  // libtiff writes the machine's order
            }
            if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) < 0)
                return error = error.empty() ? "libtiff cannot write row " + std::to_string(y) : error, false;
        }
        // Writes out the last strip and the directory explicitly, because TIFFClose returns no
        // status and a failure there would go unnoticed.
        if (!TIFFWriteDirectory(tiff)) return error = error.empty() ? "libtiff cannot finish the file" : error, false;
    }
    out.resize(static_cast<size_t>(file.size));
    bytes = std::move(out);
    return true;
}

}  // namespace korvax::tool
