// Inputs that once went wrong, kept as small files under data/regression and
// decoded by the normal suite: each entry says what it caught and the result
// the decoder gives now. Every file of the folder needs an entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "test_support.h"

namespace korvax {
namespace {

struct Regression {
    const char* file;
    const char* caught;
    bool decodes;  // the result is the position after EOC; else 0
};

const Regression REGRESSIONS[] = {
    {"repeated_qcd.j2k",
     "Two QCD segments in the main header of a 300-component image. Each QCD re-read the step sizes of "
     "every component, so a header of repeated QCDs cost the component count for every hundred bytes "
     "(16384 components: seconds per hundred kilobytes). The standard allows one QCD per header; the "
     "second is refused.",
     false},
};

std::filesystem::path RegressionDir() { return std::filesystem::path(KORVAX_TEST_DATA_DIR) / "regression"; }

TEST(Regression, EveryKeptInputDecodesAsRecorded)
{
    CodestreamContext codestream;
    for (const Regression& r : REGRESSIONS) {
        SCOPED_TRACE(std::string(r.file) + ": " + r.caught);
        std::vector<uint8_t> bytes = test::ReadFileBytes(RegressionDir() / r.file);
        ASSERT_FALSE(bytes.empty());
        std::unique_ptr<Image> image;
        std::unique_ptr<CodingParameters> params;
        int32_t end = DecodeCodestream(codestream, bytes.data(), static_cast<int32_t>(bytes.size()), image, params);
        ReleaseCodingState(codestream, image, params);
        if (r.decodes) {
            EXPECT_GT(end, 0);
            EXPECT_LE(static_cast<size_t>(end), bytes.size());
        } else {
            EXPECT_EQ(end, 0);
        }
    }
}

TEST(Regression, EveryFileOfTheFolderHasAnEntry)
{
    std::set<std::string> listed;
    for (const Regression& r : REGRESSIONS) listed.insert(r.file);
    for (const auto& entry : std::filesystem::directory_iterator(RegressionDir()))
        EXPECT_TRUE(listed.count(entry.path().filename().string())) << entry.path() << " has no entry";
}

}  // namespace
}  // namespace korvax
