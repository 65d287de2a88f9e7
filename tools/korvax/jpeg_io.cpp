// JPEG files through libjpeg-turbo: grey or colour (YCbCr and RGB files come
// out as RGB; CMYK is refused with the reason), 8 bits per sample. The ICC
// profile (APP2) goes into the raster's metadata, and the EXIF orientation
// (APP1) is applied, so the picture is upright; the JFIF density becomes its
// resolution.
#include "image_io.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// After the codec's headers: jpeglib.h defines MAX_COMPONENTS as a macro.
// It needs FILE and size_t declared first.
#include <jpeglib.h>

namespace korvax::tool {
namespace {

// Decodes a JPEG held in memory into an 8-bit raster and collects its colour profile, resolution
// and orientation on the way. DecodeJpeg installs OnError and OnMessage in the library's error
// table, reads the header, refuses what it cannot take, then decodes row by row. A fatal library
// error does not return: OnError stores the text in ErrorManager and jumps back into DecodeJpeg,
// which cleans up and returns false.
struct ErrorManager {
    // Has to stay the first member: the library knows only a jpeg_error_mgr pointer, and OnError
    // casts it back to the whole struct.
    jpeg_error_mgr manager;
    std::jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never returns. The text is formatted before the jump, while the
// library's state still describes the error.
void OnError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->escape, 1);
}

// Warnings and trace messages are dropped, so damage the library can recover from neither prints
// nor stops the decoding.
void OnMessage(j_common_ptr, int) {}

constexpr int APP1 = JPEG_APP0 + 1;

// The orientation (1 to 8) of an EXIF APP1 segment's first image directory;
// 1 when it has none. Every offset is checked against the segment.
int ExifOrientation(const uint8_t* data, size_t size)
{
    // 14 bytes are the 6-byte identifier and the 8-byte TIFF header, so the reads at 2 and 4 below
    // stay inside, and length - 2 cannot wrap.
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const uint8_t* tiff = data + 6;
    const size_t length = size - 6;
    const bool little = tiff[0] == 'I';
    auto u16 = [&](size_t at) { return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1]; };
    auto u32 = [&](size_t at) {
        return little ? uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8 | uint32_t(tiff[at + 2]) << 16 | uint32_t(tiff[at + 3]) << 24
                      : uint32_t(tiff[at]) << 24 | uint32_t(tiff[at + 1]) << 16 | uint32_t(tiff[at + 2]) << 8 | uint32_t(tiff[at + 3]);
    };
    // 42 also confirms the byte order: read the wrong way round it would be 10752.
    if (u16(2) != 42) return 1;
    const uint32_t directory = u32(4);
    if (directory > length - 2) return 1;
    const uint32_t entries = u16(directory);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes long and follow a 2-byte count: with the directory at 8 they start
        // at 10, 22, 34.
        const size_t entry = directory + 2 + size_t{i} * 12;
        if (entry + 12 > length) return 1;
        if (u16(entry) == 0x0112) {
            // The value sits 8 bytes into the entry, after tag, type and count. Anything outside 1
            // to 8 counts as upright.
            const int value = u16(entry + 8);
            return value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

}  // namespace

bool IsJpeg(std::span<const uint8_t> bytes) { return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF; }

bool DecodeJpeg(std::span<const uint8_t> bytes, Raster& raster, std::string& error)
{
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = OnError;
    errors.manager.emit_message = OnMessage;
    // Declared before setjmp, so that a jump back does not skip the destructor of an object
    // created after it.
    Raster result;
    std::vector<uint8_t> row;
    if (setjmp(errors.escape)) {
        error = std::string("damaged JPEG data: ") + errors.message;
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // The library discards these segments unless told to keep them, so both requests must come
    // before jpeg_read_header. APP2 carries the ICC profile.
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&info, APP1, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        error = "CMYK JPEG files are not supported (grey and colour are)";
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Widened to 64 bits first: 65535 x 65535 x 3 is 12,884,508,675, beyond 32 bits. The check
    // comes before any memory is taken for the samples.
    if (int64_t{info.image_width} * info.image_height * (info.num_components == 1 ? 1 : 3) > MAX_RASTER_SAMPLES) {
        error = "the picture is too large";
        jpeg_destroy_decompress(&info);
        return false;
    }
    int orientation = 1;
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
        if (m->marker == APP1) orientation = ExifOrientation(m->data, m->data_length);
    }
    JOCTET* icc = nullptr;
    unsigned int icc_length = 0;
    if (jpeg_read_icc_profile(&info, &icc, &icc_length) && icc != nullptr) {
        result.meta.icc.assign(icc, icc + icc_length);
        // The library allocates the profile with malloc and leaves it to the caller to free.
        std::free(icc);
    }
    if (info.saw_JFIF_marker && info.X_density > 0 && info.Y_density > 0 && info.density_unit != 0) {
        // Unit 2 is dots per centimetre, otherwise dots per inch: 300 per inch become about 11811
        // per metre. Unit 0 gives only an aspect ratio and is left out above.
        const double per_metre = info.density_unit == 2 ? 100.0 : 1.0 / 0.0254;
        result.meta.x_per_metre = info.X_density * per_metre;
        result.meta.y_per_metre = info.Y_density * per_metre;
    }
    jpeg_start_decompress(&info);
    result.width = static_cast<int32_t>(info.output_width);
    result.height = static_cast<int32_t>(info.output_height);
    result.channels = info.output_components;
    result.bit_depth = 8;
    result.maxval = 255;
    const size_t stride = static_cast<size_t>(result.width) * static_cast<size_t>(result.channels);
    result.samples.resize(stride * static_cast<size_t>(result.height));
    row.resize(stride);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const size_t y = info.output_scanline;
        jpeg_read_scanlines(&info, rows, 1);
        std::copy(row.begin(), row.end(), result.samples.begin() + static_cast<std::ptrdiff_t>(y * stride));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // raster is assigned only here, so a failed decode leaves the caller's picture as it was.
    raster = UprightRaster(std::move(result), orientation);
    return true;
}

}  // namespace korvax::tool
