// PNG through libpng's low-level interface, from and to memory.
//
// libpng reports errors by longjmp to the setjmp of the call in progress, so
// the functions that hold a setjmp keep every C++ object they use in their
// callers' frames: a longjmp then skips no destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image_io.h"

namespace korvax::tool {
namespace {

// Images wider or taller than this are refused before any row is read.
constexpr uint32_t MAX_PNG_SIDE = 65535;
// Limit on a single ancillary chunk (text, ICC profile, ...).
constexpr png_alloc_size_t MAX_PNG_CHUNK = 8u << 20;

// What the libpng callbacks share for one read or one write. A read sets input and input_size and
// leaves output null; a write sets only output. The bytes and the vector belong to the caller and
// must outlive the libpng struct.
struct PngSession {
    const uint8_t* input = nullptr;
    size_t input_size = 0;
    // Stays at or below input_size, which ReadFromMemory relies on when it subtracts the two.
    size_t input_pos = 0;
    std::vector<uint8_t>* output = nullptr;
    // Holds the text of the last error, so the reason can still be reported after the libpng
    // struct is destroyed.
    char message[160] = {};
};

// The session is given to libpng as its error pointer when the struct is created. The input and
// output callbacks fetch it the same way, which is why png_set_read_fn and png_set_write_fn get a
// null pointer of their own.
PngSession& SessionOf(png_structp png) { return *static_cast<PngSession*>(png_get_error_ptr(png)); }

// libpng requires that an error handler does not return: this one keeps the reason and jumps to
// the setjmp of the function in progress, which then returns false.
void OnError(png_structp png, png_const_charp message)
{
    PngSession& session = SessionOf(png);
    // At most 159 characters are copied into the zeroed array, so its last byte stays 0 and a long
    // message is cut, not left unterminated.
    std::strncpy(session.message, message != nullptr ? message : "error", sizeof session.message - 1);
    png_longjmp(png, 1);
}

// Warnings are dropped; with a null handler libpng would print them to stderr. Benign errors that
// WritePngMetadata turns into warnings end here too.
void OnWarning(png_structp, png_const_charp) {}

void ReadFromMemory(png_structp png, png_bytep out, png_size_t count)
{
    PngSession& session = SessionOf(png);
    // Comparing with what is left, instead of adding count to input_pos, cannot overflow.
    // png_error does not return, so the copy below runs only when all count bytes are there.
    if (count > session.input_size - session.input_pos) png_error(png, "the file ends early");
    std::memcpy(out, session.input + session.input_pos, count);
    session.input_pos += count;
}

void WriteToMemory(png_structp png, png_bytep data, png_size_t count)
{
    std::vector<uint8_t>& out = *SessionOf(png).output;
    out.insert(out.end(), data, data + count);
}

void FlushNothing(png_structp) {}

// Used by both the reader and the writer, so that a packet written here is found again on reading.
constexpr char XMP_KEYWORD[] = "XML:com.adobe.xmp";

// The ICC profile (iCCP), the resolution (pHYs in pixels per metre) and the
// XMP packet (its iTXt chunk) of a PNG read so far.
void ReadPngMetadata(png_structp png, png_infop info, PictureMetadata& meta)
{
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // The profile belongs to the info struct and goes away with it, so its bytes are copied.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && profile != nullptr)
        meta.icc.assign(profile, profile + length);
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    // With an unknown unit pHYs gives only the pixels' aspect ratio, so such values are not taken
    // as a resolution.
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        meta.x_per_metre = x;
        meta.y_per_metre = y;
    }
    png_textp texts = nullptr;
    int count = 0;
    // Only the text chunks read so far are listed: those after the image data appear once
    // png_read_end has run.
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        // libpng puts the length of an iTXt text in itxt_length and that of the other kinds in
        // text_length, hence the choice. If several chunks have the keyword, the last one wins.
        if (texts[i].key != nullptr && std::strcmp(texts[i].key, XMP_KEYWORD) == 0 && texts[i].text != nullptr)
            meta.xmp.assign(texts[i].text, texts[i].itxt_length > 0 ? texts[i].itxt_length : texts[i].text_length);
    }
}

void WritePngMetadata(png_structp png, png_infop info, const PictureMetadata& meta)
{
    // A profile libpng finds unsound (from a JP2 file, say) is left out
    // rather than failing the picture.
    png_set_benign_errors(png, 1);
    if (!meta.icc.empty())
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta.icc.data(),
                     static_cast<png_uint_32>(meta.icc.size()));
    // The upper bound keeps the rounded value within 32 bits. Adding 0.5 rounds to nearest: 2834.6
    // is stored as 2835. A resolution missing on either axis writes no pHYs.
    if (meta.x_per_metre > 0 && meta.y_per_metre > 0 && meta.x_per_metre < 4e9 && meta.y_per_metre < 4e9)
        png_set_pHYs(png, info, static_cast<png_uint_32>(meta.x_per_metre + 0.5),
                     static_cast<png_uint_32>(meta.y_per_metre + 0.5), PNG_RESOLUTION_METER);
    if (!meta.xmp.empty()) {
        png_text text{};
        text.compression = PNG_ITXT_COMPRESSION_NONE;
        // libpng's structure has non-const pointers, but png_set_text copies the strings and does
        // not write to them.
        text.key = const_cast<png_charp>(XMP_KEYWORD);
        text.text = const_cast<png_charp>(meta.xmp.c_str());
        text.itxt_length = meta.xmp.size();
        text.lang = nullptr;
        text.lang_key = nullptr;
        png_set_text(png, info, &text, 1);
    }
}

// Reads the whole picture into raster (samples) using rows as the buffer of
// libpng's rows. False when libpng gave up (the reason is in the session).
bool ReadPng(png_structp png, png_infop info, Raster& raster, std::vector<uint8_t>& rows,
             std::vector<png_bytep>& row_pointers)
{
    // A libpng error in any call below comes back here. The vectors and the raster are the
    // caller's, so they are still destroyed in the normal way.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, nullptr, ReadFromMemory);
    // The limits must be set before png_read_info, which checks the header against them.
    png_set_user_limits(png, MAX_PNG_SIDE, MAX_PNG_SIDE);
    png_set_chunk_malloc_max(png, MAX_PNG_CHUNK);
    png_read_info(png, info);

    int colour_type = png_get_color_type(png, info);
    // The transforms bring each colour type to plain 8- or 16-bit samples: a palette becomes RGB,
    // grey below 8 bits is scaled up (a 1-bit 1 becomes 255), and transparency becomes an alpha
    // channel, so a palette with tRNS gives four channels.
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Asked for before png_read_update_info, so that png_read_image runs every pass of an
    // interlaced picture and leaves complete rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);

    // Channels and depth are read after png_read_update_info, so they describe the transformed
    // rows, not the file's own format.
    uint32_t width = png_get_image_width(png, info);
    uint32_t height = png_get_image_height(png, info);
    int channels = png_get_channels(png, info);
    int depth = png_get_bit_depth(png, info);
    if (depth != 8 && depth != 16) png_error(png, "unexpected bit depth");
    if (channels < 1 || channels > 4) png_error(png, "unexpected channel count");
    // In 64 bits the product cannot overflow: with sides up to 65535 and four channels it stays
    // below 2^35. The limit is checked before the buffers are sized.
    int64_t samples = int64_t{width} * height * channels;
    if (width == 0 || height == 0 || samples > MAX_RASTER_SAMPLES) png_error(png, "the picture is too large");
    size_t row_bytes = png_get_rowbytes(png, info);
    // The loops below index rows by this size, so a mismatch must stop here. For example, 100 RGB
    // pixels of 16 bits take 100 * 3 * 2 = 600 bytes.
    if (row_bytes != static_cast<size_t>(width) * channels * (depth / 8)) png_error(png, "unexpected row size");

    rows.resize(row_bytes * height);
    row_pointers.resize(height);
    for (uint32_t y = 0; y < height; ++y) row_pointers[y] = rows.data() + y * row_bytes;
    png_read_image(png, row_pointers.data());
    // Reads the chunks after the image data, so that ReadPngMetadata below also sees a trailing
    // XMP packet.
    png_read_end(png, info);
    ReadPngMetadata(png, info, raster.meta);

    raster.width = static_cast<int32_t>(width);
    raster.height = static_cast<int32_t>(height);
    raster.channels = channels;
    raster.bit_depth = depth;
    raster.maxval = (1 << depth) - 1;
    raster.samples.resize(static_cast<size_t>(samples));
    if (depth == 8) {
        for (size_t i = 0; i < raster.samples.size(); ++i) raster.samples[i] = rows[i];
    } else {
        // PNG stores 16-bit samples high byte first: the bytes 0x12, 0x34 give 0x1234.
        for (size_t i = 0; i < raster.samples.size(); ++i)
            raster.samples[i] = static_cast<uint16_t>(rows[2 * i] << 8 | rows[2 * i + 1]);
    }
    return true;
}

// ---- Rows ----

// A PNG read by rows may be as large as the format allows.
constexpr uint32_t MAX_ROW_PNG_SIDE = 0x7fffffff;

// Starts reading a PNG from its first byte: its header, the transforms that
// make every picture 8- or 16-bit grey, grey and alpha, RGB or RGBA, and
// the checks of the rows they give. False when libpng gave up.
bool StartPngRead(png_structp png, png_infop info, bool& interlaced)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, nullptr, ReadFromMemory);
    png_set_user_limits(png, MAX_ROW_PNG_SIDE, MAX_ROW_PNG_SIDE);
    png_set_chunk_malloc_max(png, MAX_PNG_CHUNK);
    png_read_info(png, info);
    // Reported, not refused here: OpenPngRows leaves an interlaced picture to a whole read. No
    // interlace handling is requested, so rows are read in a single pass.
    interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const int colour_type = png_get_color_type(png, info);
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    png_read_update_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const int channels = png_get_channels(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (depth != 8 && depth != 16) png_error(png, "unexpected bit depth");
    if (channels < 1 || channels > 4) png_error(png, "unexpected channel count");
    if (width == 0 || png_get_image_height(png, info) == 0) png_error(png, "the picture is empty");
    // ReadPngRows finds samples by width, channels and depth in a buffer sized by
    // png_get_rowbytes; this equality keeps it within the buffer.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * channels * (depth / 8))
        png_error(png, "unexpected row size");
    return true;
}

// Each step has its own setjmp because a jump buffer is valid only while the function that set it
// is running; the one of StartPngRead is dead by now.
bool ReadPngRow(png_structp png, uint8_t* row)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

// Call only after the last row has been read. The chunks behind the image data are then in info.
bool EndPngRead(png_structp png, png_infop info)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, info);
    return true;
}

// Whether a text chunk (which may hold the XMP packet) comes after the
// image data: the metadata then needs a pass over every row first.
bool TextAfterImageData(std::span<const uint8_t> bytes)
{
    // Chunks start after the 8-byte PNG signature.
    size_t at = 8;
    bool image_data = false;
    while (at + 8 <= bytes.size()) {
        const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        const char* type = reinterpret_cast<const char*>(bytes.data() + at + 4);
        if (std::memcmp(type, "IDAT", 4) == 0) image_data = true;
        else if (image_data && (std::memcmp(type, "iTXt", 4) == 0 || std::memcmp(type, "tEXt", 4) == 0 ||
                                std::memcmp(type, "zTXt", 4) == 0))
            return true;
        // The loop condition guarantees at + 8 <= size, so the subtraction cannot wrap, and a
        // false length cannot carry at beyond the data by more than the checksum.
        if (length > bytes.size() - at - 8) return false;  // libpng says what is wrong
        // A chunk is 4 bytes of length, 4 of type, its data and 4 of checksum. IHDR at 8 with 13
        // data bytes puts the next chunk at 8 + 12 + 13 = 33.
        at += size_t{12} + length;
    }
    return false;
}

int ColourType(int32_t channels)
{
    switch (channels) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    default: return PNG_COLOR_TYPE_RGB_ALPHA;
    }
}

// The header of a PNG of the geometry; significant_bits goes into sBIT
// when it is below the bit depth.
bool StartPngRows(png_structp png, png_infop info, const PngGeometry& geometry)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, nullptr, WriteToMemory, FlushNothing);
    png_set_IHDR(png, info, static_cast<uint32_t>(geometry.width), static_cast<uint32_t>(geometry.height),
                 geometry.bit_depth, ColourType(geometry.channels), PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (geometry.significant_bits < geometry.bit_depth) {
        png_color_8 bits{};
        auto b = static_cast<png_byte>(geometry.significant_bits);
        // libpng takes the fields that fit the colour type, so grey and RGB can be filled alike.
        // Alpha is declared significant to the full depth.
        bits.red = bits.green = bits.blue = bits.gray = b;
        bits.alpha = static_cast<png_byte>(geometry.bit_depth);
        png_set_sBIT(png, info, &bits);
    }
    if (geometry.meta != nullptr) WritePngMetadata(png, info, *geometry.meta);
    // Writes the chunks set so far, so sBIT and the metadata have to be set before it.
    png_write_info(png, info);
    return true;
}

bool WriteOnePngRow(png_structp png, const uint8_t* row)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, row);
    return true;
}

bool EndPngRows(png_structp png)
{
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

// raster is replaced only on success; on failure it is left as it was and error says why.
bool DecodePng(const std::vector<uint8_t>& bytes, Raster& raster, std::string& error)
{
    PngSession session;
    session.input = bytes.data();
    session.input_size = bytes.size();
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &session, OnError, OnWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // info is also null when png could not be created, so one test covers both, and the destroy
    // call accepts a null png.
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        error = "cannot start the PNG reader";
        return false;
    }
    std::vector<uint8_t> rows;
    std::vector<png_bytep> row_pointers;
    Raster result;
    bool ok = ReadPng(png, info, result, rows, row_pointers);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
        error = std::string("damaged PNG data: ") + session.message;
        return false;
    }
    raster = std::move(result);
    return true;
}

// Kept on the heap by PngRows, so the session's address, which libpng holds, stays the same from
// row to row.
struct PngRows::State {
    PngSession session;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> row;
    void Close()
    {
        // The pointers are cleared afterwards, so Close can run again, as it does on a restart and
        // then in the destructor.
        if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
        png = nullptr;
        info = nullptr;
    }
    ~State() { Close(); }
};

PngRows::PngRows() : state(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs in order to delete it.
PngRows::~PngRows() = default;

namespace {

// A read of the picture from its first byte, its rows' buffer sized.
bool RestartPngRows(PngRows& rows, bool& interlaced, std::string& error)
{
    PngRows::State& state = *rows.state;
    state.Close();
    // The new struct must see the signature again, so the input goes back to its first byte.
    state.session.input_pos = 0;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.session, OnError, OnWarning);
    state.info = state.png != nullptr ? png_create_info_struct(state.png) : nullptr;
    if (state.info == nullptr) {
        error = "cannot start the PNG reader";
        return false;
    }
    if (!StartPngRead(state.png, state.info, interlaced)) {
        error = std::string("damaged PNG data: ") + state.session.message;
        return false;
    }
    rows.width = static_cast<int32_t>(png_get_image_width(state.png, state.info));
    rows.height = static_cast<int32_t>(png_get_image_height(state.png, state.info));
    rows.channels = png_get_channels(state.png, state.info);
    rows.bit_depth = png_get_bit_depth(state.png, state.info);
    // Sized after the transforms, since they can make a row longer than it is in the file.
    state.row.resize(png_get_rowbytes(state.png, state.info));
    rows.next_row = 0;
    return true;
}

bool NextPngRow(PngRows& rows, std::string& error)
{
    if (rows.next_row >= rows.height) {
        error = "a row below the PNG's last";
        return false;
    }
    if (!ReadPngRow(rows.state->png, rows.state->row.data())) {
        error = std::string("damaged PNG data: ") + rows.state->session.message;
        return false;
    }
    ++rows.next_row;
    return true;
}

}  // namespace

// False with an empty error means an interlaced picture that has to be read whole; false with a
// text means a failure. bytes is not copied and must outlive the reading of rows.
bool OpenPngRows(std::span<const uint8_t> bytes, PngRows& rows, std::string& error)
{
    error.clear();
    PngRows::State& state = *rows.state;
    state.session.input = bytes.data();
    state.session.input_size = bytes.size();
    bool interlaced = false;
    if (!RestartPngRows(rows, interlaced, error)) return false;
    if (interlaced) return false;  // its rows come in passes: read whole
    ReadPngMetadata(state.png, state.info, rows.meta);
    if (!TextAfterImageData(bytes)) return true;
    // Text behind the image data can be reached only by decoding every row. The metadata is then
    // read afresh and the picture restarted, so the caller still begins at row 0.
    while (rows.next_row < rows.height)
        if (!NextPngRow(rows, error)) return false;
    if (!EndPngRead(state.png, state.info)) {
        error = std::string("damaged PNG data: ") + state.session.message;
        return false;
    }
    rows.meta = PictureMetadata{};
    ReadPngMetadata(state.png, state.info, rows.meta);
    return RestartPngRows(rows, interlaced, error);
}

// Puts rows first to first + count - 1 into one plane per channel, row first at the start of each
// plane. Each plane needs room for count * width values.
bool ReadPngRows(PngRows& rows, int32_t first, int32_t count, int32_t* const* planes, std::string& error)
{
    bool interlaced = false;
    // libpng reads only forward. With next_row at 100, asking for row 64 starts over and decodes
    // 64 rows to get there, so callers do best to ask for rows in rising order.
    if (first < rows.next_row && !RestartPngRows(rows, interlaced, error)) return false;
    while (rows.next_row < first)
        if (!NextPngRow(rows, error)) return false;
    const size_t width = static_cast<size_t>(rows.width), channels = static_cast<size_t>(rows.channels);
    for (int32_t y = 0; y < count; ++y) {
        if (!NextPngRow(rows, error)) return false;
        const uint8_t* in = rows.state->row.data();
        for (size_t c = 0; c < channels; ++c) {
            int32_t* out = planes[c] + static_cast<size_t>(y) * width;
            if (rows.bit_depth == 8) {
                for (size_t x = 0; x < width; ++x) out[x] = in[x * channels + c];
            } else {
                // The channels are interleaved, two bytes a sample: in RGB, channel 1 of pixel 2
                // is sample 2 * 3 + 1 = 7, at bytes 14 and 15.
                for (size_t x = 0; x < width; ++x) out[x] = in[2 * (x * channels + c)] << 8 | in[2 * (x * channels + c) + 1];
            }
        }
    }
    return true;
}

struct PngRowWriter::State {
    PngSession session;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> row;
};

PngRowWriter::PngRowWriter() : state(std::make_unique<State>()) {}

PngRowWriter::~PngRowWriter()
{
    // Also frees a struct whose writing failed or was not finished.
    if (state->png != nullptr) png_destroy_write_struct(&state->png, &state->info);
}

// out must stay in place until Finish has returned, as each row may append to it. It holds a
// complete PNG only after Finish succeeds.
bool PngRowWriter::Start(const PngGeometry& png_geometry, std::vector<uint8_t>& out, std::string& error)
{
    geometry = png_geometry;
    state->session.output = &out;
    state->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state->session, OnError, OnWarning);
    state->info = state->png != nullptr ? png_create_info_struct(state->png) : nullptr;
    if (state->info == nullptr) {
        error = "cannot start the PNG writer";
        return false;
    }
    state->row.resize(static_cast<size_t>(geometry.width) * static_cast<size_t>(geometry.channels) *
                      static_cast<size_t>(geometry.bit_depth / 8));
    return Check(StartPngRows(state->png, state->info, geometry), error);
}

// Takes one row of interleaved samples, width * channels of them. At 8 bits only the low byte is
// kept, so samples must not exceed 255.
bool PngRowWriter::Row(const uint16_t* samples, std::string& error)
{
    const size_t per_row = static_cast<size_t>(geometry.width) * static_cast<size_t>(geometry.channels);
    uint8_t* row = state->row.data();
    if (geometry.bit_depth == 8) {
        for (size_t i = 0; i < per_row; ++i) row[i] = static_cast<uint8_t>(samples[i]);
    } else {
        for (size_t i = 0; i < per_row; ++i) {
            row[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
            row[2 * i + 1] = static_cast<uint8_t>(samples[i]);
        }
    }
    return Check(WriteOnePngRow(state->png, row), error);
}

bool PngRowWriter::Finish(std::string& error) { return Check(EndPngRows(state->png), error); }

// Turns the result of a step into the caller's error, with the reason that OnError left in the
// session.
bool PngRowWriter::Check(bool ok, std::string& error) const
{
    if (!ok) error = std::string("cannot write PNG: ") + state->session.message;
    return ok;
}

// The fewest bits, from 1 to bit_depth, that can hold maxval. For 1000 at depth 16, 9 bits reach
// only 511 and 10 reach 1023, so the result is 10.
int32_t SignificantBits(int32_t bit_depth, int32_t maxval)
{
    int32_t bits = 1;
    while (bits < bit_depth && (1 << bits) - 1 < maxval) ++bits;
    return bits;
}

bool EncodePng(const Raster& raster, std::vector<uint8_t>& bytes, std::string& error)
{
    Raster full = HasFullRange(raster) ? raster : WithBitDepth(raster, raster.bit_depth);
    std::vector<uint8_t> out;
    out.reserve(full.samples.size() + 1024);
    PngRowWriter writer;
    // The significant bits come from the raster's own maxval, not from full, so the header keeps
    // the precision the samples had. The metadata is only pointed to, which is fine as raster
    // outlives the writer.
    const PngGeometry geometry{raster.width, raster.height, raster.channels, raster.bit_depth,
                               SignificantBits(raster.bit_depth, raster.maxval), &raster.meta};
    if (!writer.Start(geometry, out, error)) return false;
    const size_t per_row = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.channels);
    for (int32_t y = 0; y < raster.height; ++y)
        if (!writer.Row(full.samples.data() + static_cast<size_t>(y) * per_row, error)) return false;
    if (!writer.Finish(error)) return false;
    // bytes is touched only here, so a failed write leaves the caller's vector unchanged.
    bytes = std::move(out);
    return true;
}

}  // namespace korvax::tool
