// Helpers shared by the test files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "korvax.h"
#include "korvax/decode.h"

namespace korvax::test {

// Decode options of a window on the reference grid (x0, y0 inclusive, x1, y1
// exclusive) at a resolution reduction.
inline DecodeOptions WindowOptions(int32_t reduce, int64_t x0, int64_t y0, int64_t x1, int64_t y1)
{
    DecodeOptions options;
    options.reduce = reduce;
    options.has_region = true;
    options.region_x0 = x0;
    options.region_y0 = y0;
    options.region_x1 = x1;
    options.region_y1 = y1;
    return options;
}

// The folder with the conformance, interop and bench data: $KORVAX_SHARED_DIR if
// set, else the one configured at build time (../shared beside the project).
std::filesystem::path SharedDir();
// True when SharedDir()/sub exists.
bool HaveShared(const std::string& sub);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// A folder of the test's own under the system's temporary folder, made when
// the object is made and removed with everything in it when it goes.
class TempFolder {
public:
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    // The path of a file in the folder.
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The host's layout of an interleaved frame of three samples per pixel.
struct HostLayout {
    int32_t bits = 8;  // 8 or 16 bits per sample
    int32_t channel_order = 2;  // 1 RGB, 2 BGR
    int32_t bottom_up = 0;
    int32_t stride = 0;  // samples per row; 0: 3 x width
};

// A record for KORVAX_WRITE of the frame at pixels (KORVAX_INIT's defaults
// for everything else).
_JPEG2K_CORE_PROPERTIES WriteRecord(uint8_t* pixels, int32_t width, int32_t height, const HostLayout& layout,
                                    const std::string& file, int32_t rate);
// A record for KORVAX_READ of the file; the frame size only passes the
// acceptance check, the decoded size comes from the file.
_JPEG2K_CORE_PROPERTIES ReadRecord(const std::string& file, int32_t width = 640, int32_t height = 480);
// The records keep a pointer into the name: a temporary would leave it
// dangling.
_JPEG2K_CORE_PROPERTIES WriteRecord(uint8_t* pixels, int32_t width, int32_t height, const HostLayout& layout,
                                    std::string&& file, int32_t rate) = delete;
_JPEG2K_CORE_PROPERTIES ReadRecord(std::string&& file, int32_t width = 640, int32_t height = 480) = delete;

}  // namespace korvax::test

// Skips the current test with a clear message when ../shared/<sub> is absent.
#define KORVAX_REQUIRE_SHARED(sub)                                                            \
    do {                                                                                      \
        if (!::korvax::test::HaveShared(sub))                                                 \
            GTEST_SKIP() << "shared data folder " << (::korvax::test::SharedDir() / (sub))    \
                         << " is absent; set KORVAX_SHARED_DIR to run this test";                \
    } while (0)

namespace korvax::test {

// A reference image: a PGX file (one component) or a binary PGM/PPM file
// (samples interleaved, two bytes big-endian when maxval > 255).
struct ReferenceImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
    int32_t precision = 0;
    bool is_signed = false;
    std::vector<int32_t> samples;  // interleaved, row-major
};

// Empty (width 0) when the file cannot be read or parsed.
ReferenceImage ReadPgx(const std::filesystem::path& path);
ReferenceImage ReadPnm(const std::filesystem::path& path);

// Lines of a tab-separated file split into fields; the header line included.
std::vector<std::vector<std::string>> ReadTsv(const std::filesystem::path& path);

// A codec whose row decodes take every tile row they can in stripes, however
// small its planes (a frame's are below the size from which the library
// goes in stripes), while a StripesEverywhere lives; any other codec of
// CreateRowCodec is a plain one.
CodecHandle CreateRowCodec();
struct StripesEverywhere {
    StripesEverywhere();
    ~StripesEverywhere();
    StripesEverywhere(const StripesEverywhere&) = delete;
    StripesEverywhere& operator=(const StripesEverywhere&) = delete;
};

}  // namespace korvax::test
