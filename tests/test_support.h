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
