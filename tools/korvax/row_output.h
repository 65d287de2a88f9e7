// korvax decode of a tiled image tile row by tile row: the library's
// DecodeRows hands each tile row's samples over, and they go straight into
// the PNG, PPM/PGM or PGX files, so that neither the image nor the picture
// is ever whole in memory. The files are byte for byte those of the decode
// of the whole image (decode_command.cpp's WritePicture).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cli.h"
#include "image_io.h"
#include "korvax/decode.h"

namespace korvax::tool {

struct RowDecodeResult {
    Status status;
    // The library refused the file (status then says why in its words): no
    // output was put in place.
    bool decode_failed = false;
    Reason reason = Reason::NONE;  // why, when it did
    // Some of the picture went out to standard output, a FIFO or a device
    // before the decode failed.
    bool streamed = false;
    std::string written;      // the file written (the first and last PGX)
    std::string description;  // "W x H, N components, P-bit"
    std::string partial;  // what a partial decode (DecodeOptions::partial) lacked
};

// input_intact, when given, is asked before each band is written and before
// the output is put in place: a failure of it (the input file changed under
// the decode) ends the decode with its status, and nothing is put in place.
RowDecodeResult DecodeRowsToFile(const std::string& input, std::span<const uint8_t> bytes,
                                 const std::string& output, ImageFormat format, bool grey_asked,
                                 const DecodeOptions& options,
                                 const std::function<Status()>& input_intact = nullptr);

// The name of component c's PGX file for OUTPUT.EXT: OUTPUT-C.pgx.
std::string PgxPath(const std::string& output, size_t component);
// "W x H, N components, P-bit" (and " signed") of the image's first component.
std::string DescribeImage(const ComponentImage& image);

}  // namespace korvax::tool
