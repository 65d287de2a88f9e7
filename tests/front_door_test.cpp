// The policy every front end takes from the library (korvax/frames.h,
// korvax/encode.h): the camera frames, the C interface's budget of a rate,
// the frames KORVAX_READ exports, the choice of the C interface's coder, the
// byte targets of rates, bits per pixel, sizes and layers (a JP2 file's boxes
// taken from them), and the checks of settings and targets, each refusal
// naming the field it concerns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvax.h"
#include "korvax/describe.h"
#include "korvax/encode.h"
#include "korvax/frames.h"

namespace korvax {
namespace {

TEST(CameraFrames, SizesAndTheCInterfacesBudget)
{
    // The match is exact and depends on orientation: 480 x 640 has the pixel count of a camera
    // frame and is still none, and one column more or one row fewer is enough to fail.
    const struct {
        int64_t width, height;
        bool camera;
    } sizes[] = {{640, 480, true}, {800, 600, true}, {1024, 768, true}, {480, 640, false},
                 {641, 480, false}, {1024, 767, false}, {0, 0, false}};
    for (const auto& s : sizes) EXPECT_EQ(IsCameraFrameSize(s.width, s.height), s.camera) << s.width << "x" << s.height;
    EXPECT_EQ(CameraFrameSizesText(), "640 x 480, 800 x 600 and 1024 x 768");
    EXPECT_EQ(CameraFrameSizes().size(), 3u);

    // The budget in bytes is rate x width x height / 600: 75 x 307200 / 600 = 38400, which is
    // 307200 pixels at 8 to the byte.
    EXPECT_EQ(FrameBudget(75, 640, 480), 38400);  // one bit per pixel
    EXPECT_EQ(FrameBudget(1, 640, 480), 512);
    // A rate without a valid budget gives -1 rather than 0, so a caller can tell it from a byte
    // count.
    EXPECT_EQ(FrameBudget(0, 640, 480), -1);
    // The C interface counts rate x width x height in signed 32 bits.
    EXPECT_EQ(LargestFrameRate(1024, 768), 2730);
    // 2730 x 786432 is 2146959360, just below 2^31 = 2147483648; one rate more gives 2147745792
    // and no longer fits. The product is what must fit, although the budget after the division by
    // 600 is far smaller.
    EXPECT_EQ(FrameBudget(2730, 1024, 768), int64_t{2730} * 1024 * 768 / 600);
    EXPECT_EQ(FrameBudget(2731, 1024, 768), -1);
}

ComponentDescription Component(int32_t precision, bool is_signed = false, int32_t dx = 1)
{
    return ComponentDescription{precision, is_signed, dx, 1};
}

TEST(CameraFrames, TheFramesKorvaxReadExports)
{
    // Exportable means exactly three components of one shared precision, 8 or 16 bits, without
    // sub-sampling. The sign plays no part in the choice.
    const struct {
        const char* what;
        std::vector<ComponentDescription> components;
        bool exported;
    } cases[] = {
        {"three of 8 bits", {Component(8), Component(8), Component(8)}, true},
        {"three of 16 bits", {Component(16), Component(16), Component(16)}, true},
        {"signed, as its two's complement", {Component(8, true), Component(8, true), Component(8, true)}, true},
        {"three of 12 bits", {Component(12), Component(12), Component(12)}, false},
        {"precisions that differ", {Component(8), Component(16), Component(8)}, false},
        {"a sub-sampled one", {Component(8), Component(8, false, 2), Component(8)}, false},
        {"one component", {Component(8)}, false},
        {"four components", {Component(8), Component(8), Component(8), Component(8)}, false},
    };
    for (const auto& c : cases) {
        CodestreamDescription description;
        description.siz_read = true;
        description.components = c.components;
        EXPECT_EQ(IsExportableFrame(description), c.exported) << c.what;
        // The same components are asked about again with the flag alone changed, so even the
        // exportable rows must be refused when no SIZ was read.
        description.siz_read = false;
        EXPECT_FALSE(IsExportableFrame(description)) << c.what << " without SIZ";
    }
}

// Takes 64 bits so that rates beyond the signed 32-bit range, such as 2^31, reach the checks
// unwrapped. The other targets keep their defaults.
EncodeTargets Rate(int64_t rate)
{
    EncodeTargets targets;
    targets.rates = {rate};
    return targets;
}

TEST(CameraFrames, WhichEncodesTheCInterfaceCodes)
{
    EncodeTargets lossless;
    lossless.lossless = true;
    EncodeTargets bpp;
    // At 640 x 480 this comes to 38400 bytes, the same as rate 75, yet it must not count as a
    // camera encode: the kind of target decides, not only the number of bytes.
    bpp.bpp = {1.0};
    EncodeTargets layered = Rate(75);
    layered.layers = 2;
    // Most refused rows differ from the first row in one property, so a failure points at the rule
    // that broke. The rate 2731 is to be read against the row above it, which has the largest rate
    // that still fits.
    const struct {
        const char* what;
        int64_t width, height;
        int32_t bits;
        OutputFormat format;
        EncodeTargets targets;
        bool other_choices;
        bool camera;
    } cases[] = {
        {"the default rate", 640, 480, 8, OutputFormat::SCRAMBLED, {}, false, true},
        {"a rate, 16 bits", 1024, 768, 16, OutputFormat::SCRAMBLED, Rate(300), false, true},
        {"lossless", 800, 600, 8, OutputFormat::SCRAMBLED, lossless, false, true},
        {"the largest rate", 1024, 768, 8, OutputFormat::SCRAMBLED, Rate(2730), false, true},
        {"a rate beyond the C interface's budget", 1024, 768, 8, OutputFormat::SCRAMBLED, Rate(2731), false, false},
        {"a plain codestream", 640, 480, 8, OutputFormat::CODESTREAM, {}, false, false},
        {"a JP2 file", 640, 480, 8, OutputFormat::JP2, {}, false, false},
        {"another size", 640, 481, 8, OutputFormat::SCRAMBLED, {}, false, false},
        {"12 bits", 640, 480, 12, OutputFormat::SCRAMBLED, {}, false, false},
        {"bits per pixel", 640, 480, 8, OutputFormat::SCRAMBLED, bpp, false, false},
        {"layers", 640, 480, 8, OutputFormat::SCRAMBLED, layered, false, false},
        {"a coding choice", 640, 480, 8, OutputFormat::SCRAMBLED, {}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodesAsCameraFrame(c.width, c.height, c.bits, c.format, c.targets, c.other_choices), c.camera)
            << c.what;
    }
}

// A smooth RGB camera frame, as the C interface's record and as the image
// the C++ interface takes.
struct CameraFrame {
    // Interleaved, three bytes a pixel, rows from y = 0 without padding. The image holds the same
    // samples as one plane per component.
    std::vector<uint8_t> rgb;
    SourceImage image;
};

CameraFrame SmoothFrame()
{
    CameraFrame frame;
    frame.image.x1 = 640;
    frame.image.y1 = 480;
    frame.image.components.resize(3);
    frame.rgb.resize(640 * 480 * 3);
    for (int32_t y = 0; y < 480; ++y) {
        for (int32_t x = 0; x < 640; ++x) {
            // The first two components ramp from 0 to 255 across the width and down the height.
            // The third wraps from 255 to 0 where x + y reaches a multiple of 256, so each value
            // fits the byte it is stored in.
            const int32_t values[3] = {x * 255 / 639, y * 255 / 479, (x + y) % 256};
            for (int32_t c = 0; c < 3; ++c) frame.rgb[(static_cast<size_t>(y) * 640 + x) * 3 + c] = uint8_t(values[c]);
        }
    }
    for (int32_t c = 0; c < 3; ++c) {
        SamplePlane& plane = frame.image.components[static_cast<size_t>(c)].samples;
        plane.resize(640 * 480);
        // Planes are filled from the interleaved bytes, not computed again, so both forms are sure
        // to hold the same picture: sample i of component c is byte 3i + c. Comparing the two
        // encoders' files depends on this.
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = frame.rgb[i * 3 + static_cast<size_t>(c)];
    }
    return frame;
}

// KORVAX_WRITE's preset with room for every pass gives the file of the
// largest rate wherever that budget holds every pass.
TEST(CameraFrames, LosslessIsTheFileOfTheLargestRate)
{
    CameraFrame frame = SmoothFrame();
    CodecHandle codec = CreateCodec();
    _JPEG2K_CORE_PROPERTIES record{};
    // The stride is in bytes: 1920 for a row of 640 pixels of three bytes, matching the unpadded
    // rows of SmoothFrame.
    record.width = 640, record.height = 480, record.stride = 3 * 640;
    record.num_components = 3, record.bits_per_sample = 8, record.channel_order = 1, record.precision = 8;
    // By the signed 32-bit count this is 6990, a budget of 6990 x 512 = 3578880 bytes. The raw
    // frame has 921600, so there should be room for every coding pass.
    record.rate = static_cast<int32_t>(LargestFrameRate(640, 480));
    // The record holds a bare pointer into frame.rgb, so the frame must stay alive and its vector
    // unresized until the encode returns.
    record.pixels = frame.rgb.data();
    std::vector<uint8_t> largest;
    ASSERT_TRUE(EncodeAsCInterface(*codec, record, largest).Ok());
    std::vector<uint8_t> lossless;
    ASSERT_TRUE(EncodeCameraFrame(*codec, frame.image, lossless).Ok());
    // Compared inside EXPECT_TRUE, so a failure reports the two sizes instead of printing the
    // contents of both vectors.
    EXPECT_TRUE(lossless == largest) << lossless.size() << " against " << largest.size() << " bytes";
    // The size is that of a camera frame and the plane is filled to match, which leaves the single
    // component as the ground for refusal.
    SourceImage grey;
    grey.x1 = 640, grey.y1 = 480;
    grey.components.resize(1);
    grey.components[0].samples.resize(640 * 480);
    EXPECT_EQ(EncodeCameraFrame(*codec, grey, lossless).reason, Reason::INVALID_ARGUMENT);
}

// Sets the extent and the number of components but leaves the sample planes empty. That is enough
// for ApplyTargets and Jp2WrapperBytes, which these tests call without encoding anything.
SourceImage Picture(int64_t width, int64_t height, int32_t components)
{
    SourceImage image;
    image.x1 = width, image.y1 = height;
    image.components.resize(static_cast<size_t>(components));
    return image;
}

TEST(EncodeTargets, LayerBudgetsOfEachKindOfTarget)
{
    const SourceImage image = Picture(160, 120, 3);  // 19200 pixels
    EncodeTargets none;
    EncodeTargets bpp;
    bpp.bpp = {0.5, 1.0};
    EncodeTargets size;
    size.size = 5000;
    EncodeTargets lossless;
    lossless.lossless = true;
    EncodeTargets lossy_to_lossless = bpp;
    lossy_to_lossless.lossless = true;
    EncodeTargets halved;
    halved.bpp = {1.0};
    halved.layers = 3;
    EncodeTargets lossless_layers;
    lossless_layers.lossless = true;
    lossless_layers.layers = 2;
    EncodeTargets psnr;
    psnr.psnr = 40.0;
    // Budgets are running totals: 0.5 and 1.0 bits per pixel of 19200 pixels give 1200 and 2400
    // bytes, not two shares of 1200. One target spread over three layers halves downwards from the
    // last, 2400, 1200, 600. The lossless flag marks a final layer without a budget after the
    // budgeted ones, so it stays false for plain lossless, where the list is empty.
    const struct {
        const char* what;
        EncodeTargets targets;
        std::vector<int64_t> layer_bytes;
        bool lossless_last_layer;
    } cases[] = {
        // A rate's budget is the whole file's (this picture's headers fit it).
        {"the default rate 75", none, {75 * 19200 / 600}, false},
        {"rate 150", Rate(150), {150 * 19200 / 600}, false},
        {"bits per pixel", bpp, {1200, 2400}, false},
        {"a size", size, {5000}, false},
        {"lossless", lossless, {}, false},
        {"bits per pixel, then lossless", lossy_to_lossless, {1200, 2400}, true},
        {"one target in three layers", halved, {600, 1200, 2400}, false},
        {"lossless in two layers", lossless_layers, {19200 / 2}, true},
        {"a PSNR", psnr, {}, false},
    };
    CodecHandle codec = CreateCodec();
    for (const auto& c : cases) {
        // New settings for each row, so that budgets or a lossless flag from one case cannot show
        // up in the next.
        EncodeSettings settings;
        ASSERT_TRUE(ApplyTargets(*codec, c.targets, image, OutputFormat::CODESTREAM, settings).Ok()) << c.what;
        EXPECT_EQ(settings.layer_bytes, c.layer_bytes) << c.what;
        EXPECT_EQ(settings.lossless_last_layer, c.lossless_last_layer) << c.what;
    }
}

TEST(EncodeTargets, AJp2FilesBoxesComeOffItsTargets)
{
    const SourceImage image = Picture(160, 120, 3);
    CodecHandle codec = CreateCodec();
    EncodeSettings settings;
    const int64_t boxes = Jp2WrapperBytes(image, settings.jp2);
    // Makes sure the boxes exceed the 24 bytes of the first target below; otherwise the case of a
    // layer left with nothing would not be reached.
    ASSERT_GT(boxes, 40);
    EncodeTargets targets;
    targets.bpp = {0.01, 1.0};  // 24 and 2400 bytes of the whole file
    ASSERT_TRUE(ApplyTargets(*codec, targets, image, OutputFormat::JP2, settings).Ok());
    // A layer below the last that the boxes take all of holds nothing.
    EXPECT_EQ(settings.layer_bytes, (std::vector<int64_t>{0, 2400 - boxes}));
    // An ICC profile in the file counts too.
    settings.jp2.icc.assign(300, 0);
    // Settings are reused on purpose: ApplyTargets reads the boxes' content from settings.jp2, now
    // with the profile in it, and replaces the earlier layer_bytes.
    ASSERT_TRUE(ApplyTargets(*codec, targets, image, OutputFormat::JP2, settings).Ok());
    EXPECT_EQ(settings.layer_bytes.back(), 2400 - Jp2WrapperBytes(image, settings.jp2));
    // (the profile takes the place of the enumerated colour space's bytes)
    EXPECT_GT(Jp2WrapperBytes(image, settings.jp2), boxes + 290);
    // A whole file that the boxes fill holds no codestream.
    EncodeTargets tiny;
    tiny.size = 64;
    const Outcome refused = ApplyTargets(*codec, tiny, image, OutputFormat::JP2, settings);
    // The reason is BUDGET, not INVALID_ARGUMENT: 64 bytes is an acceptable size in itself, and it
    // fails only because the boxes leave no room. A lower layer in the same position gets 0
    // instead, as above. The text quotes the whole file's 64 bytes, not the remainder.
    EXPECT_EQ(refused.reason, Reason::BUDGET);
    EXPECT_EQ(refused.text, "nothing fits the byte budget of 64 bytes");
}

TEST(EncodeTargets, RefusalsNameTheFieldTheyConcern)
{
    // Applies a change to default targets and returns them by value, so a table row can set
    // several fields within one expression.
    auto with = [](auto change) {
        EncodeTargets targets;
        change(targets);
        return targets;
    };
    // Two kinds of target that exclude each other are reported as "targets", since neither field
    // alone is at fault; other refusals name the single field. Layers can spread one target but
    // must not disagree with a list of two. The last row is refused because of the irreversible
    // transform, as lossless is accepted with default settings.
    const struct {
        const char* what;
        EncodeTargets targets;
        bool irreversible;
        const char* setting;
    } cases[] = {
        {"a rate and bits per pixel", with([](EncodeTargets& t) { t.rates = {75}, t.bpp = {1.0}; }), false, "targets"},
        {"a size and lossless", with([](EncodeTargets& t) { t.size = 1000, t.lossless = true; }), false, "targets"},
        {"rate 0", Rate(0), false, "rates"},
        {"a rate of 2^31", Rate(int64_t{1} << 31), false, "rates"},
        {"falling bits per pixel", with([](EncodeTargets& t) { t.bpp = {2.0, 1.0}; }), false, "bpp"},
        {"2000 bits per pixel", with([](EncodeTargets& t) { t.bpp = {2000.0}; }), false, "bpp"},
        {"a size of 10 bytes", with([](EncodeTargets& t) { t.size = 10; }), false, "size"},
        {"300 dB", with([](EncodeTargets& t) { t.psnr = 300.0; }), false, "psnr"},
        {"layers with a PSNR", with([](EncodeTargets& t) { t.psnr = 40.0, t.layers = 2; }), false, "layers"},
        {"3 layers for 2 targets", with([](EncodeTargets& t) { t.bpp = {0.5, 1.0}, t.layers = 3; }), false, "layers"},
        {"101 layers", with([](EncodeTargets& t) { t.bpp = {1.0}, t.layers = 101; }), false, "layers"},
        {"lossless with the 9/7", with([](EncodeTargets& t) { t.lossless = true; }), true, "lossless"},
    };
    const SourceImage image = Picture(16, 16, 1);
    CodecHandle codec = CreateCodec();
    for (const auto& c : cases) {
        EncodeSettings settings;
        settings.irreversible = c.irreversible;
        const Outcome refused = ApplyTargets(*codec, c.targets, image, OutputFormat::CODESTREAM, settings);
        // All of these are refused as bad arguments, whatever the picture's size, unlike the JP2
        // file whose boxes use up a valid budget.
        EXPECT_EQ(refused.reason, Reason::INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(refused.setting, c.setting) << c.what << ": " << refused.text;
        EXPECT_FALSE(refused.text.empty()) << c.what;
    }
}

TEST(EncodeSettingsChecks, RefusalsNameTheSettingInTheLibrarysWords)
{
    // Each change is a plain function pointer, so the lambdas must not capture anything. Numeric
    // rows sit just outside their range where one is given: -1 and 33 around 0 to 32 levels, 8
    // above 7 guard bits. A null text leaves the wording open and checks the reason and the
    // setting's name.
    const struct {
        const char* what;
        void (*change)(EncodeSettings&);
        const char* setting;
        const char* text;
    } cases[] = {
        {"33 levels", [](EncodeSettings& s) { s.levels = 33; }, "levels", "levels 0 to 32"},
        {"-1 levels", [](EncodeSettings& s) { s.levels = -1; }, "levels", "levels 0 to 32"},
        {"blocks of 1024 x 1024", [](EncodeSettings& s) { s.block_width_exp = s.block_height_exp = 10; }, "block", nullptr},
        {"precincts of 2^16", [](EncodeSettings& s) { s.precincts = {PrecinctSize{16, 4}}; }, "precincts", nullptr},
        {"a negative tile", [](EncodeSettings& s) { s.tile_width = -1; }, "tile", nullptr},
        {"a negative tile origin", [](EncodeSettings& s) { s.tile_x0 = -1; }, "tile_origin", nullptr},
        {"progression 5", [](EncodeSettings& s) { s.progression = 5; }, "progression", nullptr},
        {"style 0x40", [](EncodeSettings& s) { s.cblk_style = 0x40; }, "styles", nullptr},
        {"8 guard bits", [](EncodeSettings& s) { s.guard_bits = 8; }, "guard_bits", "guard bits 0 to 7"},
        {"falling budgets", [](EncodeSettings& s) { s.layer_bytes = {900, 500}; }, "layer_bytes", nullptr},
        {"a last budget of 1 byte", [](EncodeSettings& s) { s.layer_bytes = {1}; }, "layer_bytes", nullptr},
    };
    // Default settings have to pass first; this is what ties each refusal below to the one change
    // its row makes.
    EXPECT_TRUE(CheckEncodeSettings(EncodeSettings{}).Ok());
    for (const auto& c : cases) {
        EncodeSettings settings;
        c.change(settings);
        const Outcome refused = CheckEncodeSettings(settings);
        EXPECT_EQ(refused.reason, Reason::INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(refused.setting, c.setting) << c.what;
        if (c.text != nullptr) {
            EXPECT_EQ(refused.text, c.text) << c.what;
        }
        // The library's words name no front end's option.
        EXPECT_EQ(refused.text.find("--"), std::string::npos) << c.what << ": " << refused.text;
    }
}

}  // namespace
}  // namespace korvax
