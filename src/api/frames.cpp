// The camera hosts' frames.
#include "korvax/frames.h"

#include "api/frame_rule.h"
#include "api/write_preset.h"

namespace korvax {
namespace {

// Decides whether a picture counts as a camera frame, turns a rate into that frame's byte budget,
// and encodes a frame that qualifies. One size table feeds the size check, the text in the refusal
// message and the encoder's own precondition, so a size added here reaches all three.
// CodesAsCameraFrame joins the size and bit-depth checks with FrameBudget, while EncodeCameraFrame
// tests components and size itself before it calls the encoder.
constexpr FrameSize CAMERA_FRAME_SIZES[] = {{640, 480}, {800, 600}, {1024, 768}};

bool FrameBits(int32_t bits) { return bits == 8 || bits == 16; }

}  // namespace

std::span<const FrameSize> CameraFrameSizes() { return CAMERA_FRAME_SIZES; }

bool IsCameraFrameSize(int64_t width, int64_t height)
{
    for (const FrameSize& size : CAMERA_FRAME_SIZES) {
        if (width == size.width && height == size.height) return true;
    }
    return false;
}

// Gives "640 x 480, 800 x 600 and 1024 x 768": the last entry is joined by "and", earlier ones by
// commas.
std::string CameraFrameSizesText()
{
    std::string text;
    const size_t n = std::size(CAMERA_FRAME_SIZES);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += i + 1 == n ? " and " : ", ";
        text += std::to_string(CAMERA_FRAME_SIZES[i].width) + " x " + std::to_string(CAMERA_FRAME_SIZES[i].height);
    }
    return text;
}

// Returns -1 when an argument or the product is out of range. The divisions test the limit before
// anything is multiplied. Rate 75 at 640 x 480 gives 23040000 / 600 = 38400 bytes.
int64_t FrameBudget(int64_t rate, int64_t width, int64_t height)
{
    if (rate < 1 || width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return -1;
    // The C interface counts the budget in signed 32 bits.
    if (rate > INT32_MAX / width || rate * width > INT32_MAX / height) return -1;
    return rate * width * height / 600;
}

// The highest rate FrameBudget still accepts for this size: 1024 x 768 gives 2730. A 0 means that
// no rate fits.
int64_t LargestFrameRate(int64_t width, int64_t height)
{
    if (width < 1 || height < 1 || width > INT32_MAX / height) return 0;
    return INT32_MAX / (width * height);
}

bool IsExportableFrame(const CodestreamDescription& info)
{
    return info.siz_read && ExportableComponents(info.components);
}

bool CodesAsCameraFrame(int64_t width, int64_t height, int32_t bits, OutputFormat format,
                        const EncodeTargets& targets, bool other_choices)
{
    if (format != OutputFormat::SCRAMBLED || other_choices || !IsCameraFrameSize(width, height) || !FrameBits(bits))
        return false;
    const bool other_targets = !targets.bpp.empty() || targets.size != 0 || targets.psnr != 0.0 || targets.layers > 1;
    if (other_targets) return false;
    // Lossless has no budget that could overflow, so it is settled before the rate is looked at.
    if (targets.lossless) return targets.rates.empty();
    if (targets.rates.size() > 1) return false;
    const int64_t rate = targets.rates.empty() ? 75 : targets.rates[0];
    return FrameBudget(rate, width, height) >= 0;
}

Outcome EncodeCameraFrame(Codec& codec, SourceImage& frame, std::vector<uint8_t>& file_bytes)
{
    // Cleared before the checks, so a refusal leaves no bytes of an earlier frame.
    file_bytes.clear();
    if (frame.components.size() != 3 || !IsCameraFrameSize(frame.x1 - frame.x0, frame.y1 - frame.y0))
        return {Reason::INVALID_ARGUMENT, "a camera frame of three components at " + CameraFrameSizesText()};
    EncodeSettings settings = CInterfaceSettings(3, 0);
    settings.layer_bytes.clear();  // every pass, in as many bytes as they need
    return EncodeWithSettings(codec, frame, settings, OutputFormat::SCRAMBLED, file_bytes);
}

}  // namespace korvax
