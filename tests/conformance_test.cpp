// Codestreams of other encoders: the ISO/IEC 15444-4 conformance subset
// within its Class-1 limits, the interop sets against the decoded images of
// the encoder that made them and, for the lossy ones of the second set,
// against their source within 5 % of the better of two other decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "codestream/context.h"
#include "codestream/decoder.h"
#include "test_support.h"

namespace korvax {
namespace {

using test::ReferenceImage;
using test::SharedDir;

struct Difference {
    int64_t peak = 0;
    double mse = 0.0;
};

// Compares component c of a decoded image with interleaved reference samples.
Difference Compare(const Image& image, int32_t c, const ReferenceImage& reference, int32_t reference_component)
{
    Difference d;
    const SamplePlane& decoded = image.components[c].samples;
    size_t count = static_cast<size_t>(reference.width) * reference.height;
    double sum = 0.0;
    for (size_t k = 0; k < count; ++k) {
        int64_t diff = int64_t{decoded[k]} -
                       reference.samples[k * static_cast<size_t>(reference.components) + reference_component];
        d.peak = std::max<int64_t>(d.peak, std::llabs(diff));
        sum += static_cast<double>(diff) * static_cast<double>(diff);
    }
    d.mse = count > 0 ? sum / static_cast<double>(count) : 0.0;
    return d;
}

struct DecodedFile {
    CodestreamContext codestream;
    int32_t result = 0;
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    ~DecodedFile() { ReleaseCodingState(codestream, image, params); }
};

void DecodeFile(const std::filesystem::path& path, DecodedFile& decoded)
{
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << path;
    decoded.result = DecodeCodestream(decoded.codestream, bytes.data(), static_cast<int32_t>(bytes.size()), decoded.image, decoded.params);
}

// Conformance codestreams this decoder refuses, with the reason.
const std::map<std::string, std::string> REFUSED_CONFORMANCE = {};

// Every component of every codestream of a conformance folder within the
// Class-1 limits of its TOLERANCES.tsv.
// Codestreams listed in open are not checked yet (each with the reason).
void ExpectClass1Limits(const std::string& subfolder, const std::map<std::string, std::string>& open = {})
{
    std::filesystem::path folder = SharedDir() / subfolder;
    auto rows = test::ReadTsv(folder / "TOLERANCES.tsv");
    ASSERT_GT(rows.size(), 1u);
    std::map<std::string, std::unique_ptr<DecodedFile>> decoded_files;
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_EQ(row.size(), 6u);
        const std::string& name = row[0];
        int32_t component = std::stoi(row[1]);
        int64_t peak = std::stoll(row[3]);
        double mse = std::stod(row[4]);
        ASSERT_EQ(row[5], "0") << "reduced-resolution decoding is not offered";
        SCOPED_TRACE(name + " component " + row[1]);
        if (open.count(name)) {
            std::printf("%s: not checked yet: %s\n", name.c_str(), open.at(name).c_str());
            continue;
        }
        auto& decoded = decoded_files[name];
        if (!decoded) {
            decoded = std::make_unique<DecodedFile>();
            DecodeFile(folder / name, *decoded);
        }
        if (REFUSED_CONFORMANCE.count(name)) {
            EXPECT_EQ(decoded->result, 0) << "listed as refused: " << REFUSED_CONFORMANCE.at(name);
            continue;
        }
        ASSERT_NE(decoded->result, 0);
        ReferenceImage reference = test::ReadPgx(folder / row[2]);
        ASSERT_GT(reference.width, 0) << row[2];
        ASSERT_LT(component, decoded->image->num_components);
        ASSERT_EQ(ComponentWidth(*decoded->image, component), reference.width);
        ASSERT_EQ(ComponentHeight(*decoded->image, component), reference.height);
        EXPECT_EQ(decoded->image->components[component].precision, reference.precision);
        Difference d = Compare(*decoded->image, component, reference, 0);
        EXPECT_LE(d.peak, peak);
        EXPECT_LE(d.mse, mse);
    }
}

TEST(Conformance, Class1LimitsOfTheConformanceSubset)
{
    KORVAX_REQUIRE_SHARED("conformance");
    ExpectClass1Limits("conformance");
}

// The second subset: p1_03 (packed headers in the main header, the bypass)
// and p1_06 (in the tile-part headers, vertically causal contexts).
TEST(Conformance, Class1LimitsOfTheSecondConformanceSubset)
{
    KORVAX_REQUIRE_SHARED("conformance-b");
    ExpectClass1Limits("conformance-b");
}

TEST(Interop, IndependentEncoderCodestreamsDecodeToTheirReferences)
{
    KORVAX_REQUIRE_SHARED("interop");
    std::filesystem::path folder = SharedDir() / "interop";
    auto rows = test::ReadTsv(folder / "MANIFEST.tsv");
    ASSERT_GT(rows.size(), 1u);
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_GE(row.size(), 10u);
        const std::string& name = row[0];
        SCOPED_TRACE(name);
        int32_t components = std::stoi(row[5]);
        // Where the two peers agree the decode is exact; otherwise it stays
        // within the difference the peers showed. The reversible cases are
        // exact whatever a peer did.
        bool reversible = name.find("rev53") != std::string::npos || name.find("lossless") != std::string::npos;
        int64_t allowed = row[8] == "yes" || reversible ? 0 : std::stoll(row[8]);
        DecodedFile decoded;
        DecodeFile(folder / (name + ".j2k"), decoded);
        ASSERT_NE(decoded.result, 0);
        ReferenceImage reference = test::ReadPnm(folder / (name + (components == 3 ? ".ppm" : ".pgm")));
        ASSERT_GT(reference.width, 0);
        ASSERT_EQ(decoded.image->num_components, components);
        for (int32_t c = 0; c < components; ++c) {
            ASSERT_EQ(ComponentWidth(*decoded.image, c), reference.width);
            ASSERT_EQ(ComponentHeight(*decoded.image, c), reference.height);
            Difference d = Compare(*decoded.image, c, reference, c);
            EXPECT_LE(d.peak, allowed) << "component " << c << ", mse " << d.mse;
        }
    }
}

// The second interop set: code-block styles, 12-bit irreversible coding at
// high rates, 19 and 30 decomposition levels. Lossless cases give the
// source back exactly; a lossy case's mean squared error against its
// source (the largest over the components) stays within 5 % of the better
// of the two peer decoders' errors listed in the manifest.
TEST(Interop, StylesPrecisionAndLevelsAgainstTheirSources)
{
    KORVAX_REQUIRE_SHARED("interop-c");
    std::filesystem::path folder = SharedDir() / "interop-c";
    auto rows = test::ReadTsv(folder / "MANIFEST.tsv");
    ASSERT_GT(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 12u);
    ASSERT_EQ(rows[0][7], "lossless");
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string>& row = rows[i];
        ASSERT_EQ(row.size(), 12u);
        const std::string& name = row[0];
        SCOPED_TRACE(name);
        const int32_t components = std::stoi(row[5]);
        const std::string extension = components == 3 ? ".ppm" : ".pgm";
        DecodedFile decoded;
        DecodeFile(folder / (name + ".j2k"), decoded);
        ASSERT_NE(decoded.result, 0);
        ASSERT_EQ(decoded.image->num_components, components);
        const bool lossless = row[7] == "yes";
        // The source of a lossless case is its reference image.
        ReferenceImage source = test::ReadPnm(folder / (name + (lossless ? "" : ".source") + extension));
        ASSERT_GT(source.width, 0);
        EXPECT_EQ(decoded.image->components[0].precision, std::stoi(row[6]));
        double worst = 0.0;
        for (int32_t c = 0; c < components; ++c) {
            ASSERT_EQ(ComponentWidth(*decoded.image, c), source.width);
            ASSERT_EQ(ComponentHeight(*decoded.image, c), source.height);
            Difference d = Compare(*decoded.image, c, source, c);
            if (lossless) {
                EXPECT_EQ(d.peak, 0) << "component " << c;
            }
            worst = std::max(worst, d.mse);
        }
        if (!lossless) {
            const double better_peer = std::min(std::stod(row[10]), std::stod(row[11]));
            EXPECT_LE(worst, 1.05 * better_peer) << "the peers reach " << better_peer;
        }
    }
}

}  // namespace
}  // namespace korvax
