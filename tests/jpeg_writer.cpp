/*
 * Compresses interleaved samples in one pass through libjpeg into a memory buffer the library
 * allocates, then hands the bytes back as a vector; libjpeg's standard error handler exits the
 * process, so no failure reaches the caller.
 */
#include "jpeg_writer.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace korvax::test {

std::vector<uint8_t> WriteJpegFile(int32_t width, int32_t height, int32_t channels, const uint8_t* samples,
                                   int32_t quality, const std::vector<uint8_t>& app1, const std::vector<uint8_t>& icc)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null start libjpeg allocates the buffer itself; out and size are final only after
    // jpeg_finish_compress.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space to choose the file's colour space, so that must be set first.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Markers must come after jpeg_start_compress and before the first scanline.
    if (!app1.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    if (!icc.empty()) jpeg_write_icc_profile(&info, icc.data(), static_cast<unsigned>(icc.size()));
    const size_t row_samples = static_cast<size_t>(width) * static_cast<size_t>(channels);
    for (int32_t y = 0; y < height; ++y) {
        // Rows are packed without padding: at width 5 with 3 channels, row 2 starts at sample 30.
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(samples + static_cast<size_t>(y) * row_samples)};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<uint8_t> bytes(out, out + size);
    // jpeg_destroy_compress leaves this buffer to the caller.
    std::free(out);
    return bytes;
}

}  // namespace korvax::test
