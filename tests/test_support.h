// Helpers shared by the test files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvax::test {

// The folder with the conformance, interop and bench data: $KORVAX_SHARED if
// set, else the one configured at build time (../shared beside the project).
std::filesystem::path SharedDir();
// True when SharedDir()/sub exists.
bool HaveShared(const std::string& sub);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

}  // namespace korvax::test

// Skips the current test with a clear message when ../shared/<sub> is absent.
#define KORVAX_REQUIRE_SHARED(sub)                                                            \
    do {                                                                                      \
        if (!::korvax::test::HaveShared(sub))                                                 \
            GTEST_SKIP() << "shared data folder " << (::korvax::test::SharedDir() / (sub))    \
                         << " is absent; set KORVAX_SHARED to run this test";                \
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

}  // namespace korvax::test
