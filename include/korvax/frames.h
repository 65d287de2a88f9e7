// The camera hosts' frames: the sizes the C interface codes, its byte budget
// of a rate, which images its export hands over as frames, and which
// encodes are coded as its files are. Every front end asks these here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korvax/describe.h"
#include "korvax/encode.h"

namespace korvax {

struct FrameSize {
    int32_t width;
    int32_t height;
};

// The frame sizes KORVAX_WRITE codes (it ignores any other record).
std::span<const FrameSize> CameraFrameSizes();
bool IsCameraFrameSize(int64_t width, int64_t height);
// "640 x 480, 800 x 600 and 1024 x 768"
std::string CameraFrameSizesText();

// The C interface's budget of a rate: rate x width x height / 600 bytes of
// codestream before its EOC; -1 when rate x width x height passes 2^31 - 1,
// which the C interface refuses.
int64_t FrameBudget(int64_t rate, int64_t width, int64_t height);
// The largest rate whose budget the C interface counts at this size; at that
// rate every frame comes back exactly.
int64_t LargestFrameRate(int64_t width, int64_t height);

// Whether KORVAX_READ hands a decoded image to a host as an interleaved
// frame (type 2): three components of one sub-sampling and one precision of
// 8 or 16 bits (signed samples go as their two's complement).
bool IsExportableFrame(const CodestreamDescription& description);

// Whether an encode is coded as the camera hosts' files are: a scrambled
// (.kvx) file of a camera frame size, of 8 or 16 bits per sample, asked for
// at one rate whose budget the C interface counts, or lossless, and with no
// other coding choice. The frame then goes to the C interface as three
// channels (KORVAX_WRITE, or EncodeAsCInterface), or, lossless, to
// EncodeCameraFrame.
bool CodesAsCameraFrame(int64_t width, int64_t height, int32_t bits, OutputFormat format,
                        const EncodeTargets& targets, bool other_choices);

// A camera frame (three components of 8 or 16 bits) lossless as the C
// interface would code it with room for every pass: the same file as at the
// largest rate whenever that budget holds them all, and still exact when it
// does not. The frame's planes serve as the encoder's working planes.
Outcome EncodeCameraFrame(Codec& codec, SourceImage& frame, std::vector<uint8_t>& file_bytes);

}  // namespace korvax
