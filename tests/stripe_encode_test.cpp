// The encode from rows (EncodeRowsWithSettings, tile/stripe_encoder.h)
// against the encode of whole planes: the same file, byte for byte, for
// every geometry the stripes meet (origins and tile grids at odd
// coordinates, tiles of one row, levels from none to more than the
// picture has, block and precinct shapes, styles, layers, lossless and
// budgets) and on 1, 2, 3 and 8 threads; the column pass by rows against
// the plane's; and a read that fails ends the encode with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "korvax/codec.h"
#include "korvax/encode.h"
#include "transforms/dwt.h"
#include "transforms/forward_columns.h"

namespace korvax {
namespace {

// A picture with smooth areas, edges and noise, so that blocks have many
// and few passes.
SourceImage Picture(int32_t width, int32_t height, int32_t components, int32_t precision, int64_t x0, int64_t y0,
                    uint32_t seed)
{
    SourceImage image;
    image.x0 = x0;
    image.y0 = y0;
    image.x1 = x0 + width;
    image.y1 = y0 + height;
    std::mt19937 rng(seed);
    const int32_t top = (1 << precision) - 1;
    for (int32_t c = 0; c < components; ++c) {
        SourceComponent component;
        component.precision = precision;
        component.samples.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                int64_t v = (int64_t{x} * (c + 3) + int64_t{y} * (5 - c)) * top / (width * 4 + height * 4 + 1);
                if (((x / 7) + (y / 5)) % 3 == 0) v = top - v;
                v += static_cast<int64_t>(rng() % 9) - 4;
                component.samples[static_cast<size_t>(y) * width + x] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, top));
            }
        }
        image.components.push_back(std::move(component));
    }
    return image;
}

// The rows of a picture, read from it as a file reader would give them;
// counts the reads and checks they go top to bottom.
struct PictureRows {
    const SourceImage* image = nullptr;
    int32_t next = 0;
    int32_t reads = 0;
    bool in_order = true;

    SourceRows Rows()
    {
        SourceRows rows;
        rows.x0 = image->x0;
        rows.y0 = image->y0;
        rows.x1 = image->x1;
        rows.y1 = image->y1;
        for (const SourceComponent& component : image->components) {
            SourceComponent shape = component;
            shape.samples = {};
            rows.components.push_back(shape);
        }
        rows.read = [this](int32_t first, int32_t count, int32_t* const* planes, std::string&) {
            in_order = in_order && first == next;
            next = first + count;
            ++reads;
            const size_t width = static_cast<size_t>(this->image->x1 - this->image->x0);
            for (size_t c = 0; c < this->image->components.size(); ++c)
                std::copy_n(this->image->components[c].samples.data() + static_cast<size_t>(first) * width,
                            static_cast<size_t>(count) * width, planes[c]);
            return true;
        };
        return rows;
    }
};

struct StripeCase {
    const char* name;
    int32_t width, height, components, precision;
    int64_t x0, y0;
    EncodeSettings settings;
};

void PrintTo(const StripeCase& c, std::ostream* os) { *os << c.name; }

EncodeSettings With(int32_t levels, int32_t block_w, int32_t block_h)
{
    EncodeSettings s;
    s.levels = levels;
    s.block_width_exp = block_w;
    s.block_height_exp = block_h;
    return s;
}

std::vector<StripeCase> Cases()
{
    std::vector<StripeCase> cases;
    cases.push_back({"rgb_lossless", 300, 257, 3, 8, 0, 0, With(5, 6, 6)});
    cases.push_back({"odd_origin", 211, 173, 3, 8, 3, 5, With(4, 5, 4)});
    EncodeSettings budget = With(5, 6, 6);
    budget.layer_bytes = {1500, 6000, 12000};
    cases.push_back({"layers_at_budgets", 256, 240, 3, 8, 0, 0, budget});
    EncodeSettings tiles = With(3, 5, 5);
    tiles.tile_width = 70;
    tiles.tile_height = 45;
    tiles.tile_x0 = 1;
    tiles.tile_y0 = 2;
    tiles.layer_bytes = {9000};
    cases.push_back({"tiles_at_a_budget", 260, 150, 3, 8, 5, 7, tiles});
    EncodeSettings tiles_lossless = With(2, 4, 6);
    tiles_lossless.tile_width = 64;
    tiles_lossless.tile_height = 33;
    cases.push_back({"tiles_lossless", 190, 100, 3, 12, 0, 0, tiles_lossless});
    cases.push_back({"grey_16_bits", 130, 199, 1, 16, 0, 1, With(6, 6, 5)});
    cases.push_back({"no_levels", 97, 61, 1, 8, 0, 0, With(0, 4, 4)});
    cases.push_back({"more_levels_than_samples", 33, 9, 3, 8, 1, 1, With(7, 2, 2)});
    cases.push_back({"one_row", 77, 1, 3, 8, 0, 3, With(3, 4, 4)});
    cases.push_back({"one_column", 1, 90, 1, 8, 5, 0, With(3, 4, 4)});
    cases.push_back({"tall_blocks", 64, 300, 2, 10, 0, 0, With(5, 3, 9)});
    EncodeSettings precincts = With(4, 6, 6);
    precincts.precincts = {{5, 4}, {4, 3}};
    precincts.progression = PROGRESSION_RPCL;
    precincts.layer_bytes = {4000, 8000};
    cases.push_back({"precincts_rpcl", 200, 180, 3, 8, 0, 0, precincts});
    EncodeSettings styles = With(3, 5, 5);
    styles.cblk_style = CBLK_STYLE_BYPASS | CBLK_STYLE_TERMINATE_ALL | CBLK_STYLE_VERTICALLY_CAUSAL;
    styles.sop = styles.eph = true;
    styles.plt = styles.tlm = true;
    cases.push_back({"styles_and_markers", 150, 140, 3, 8, 0, 0, styles});
    EncodeSettings no_mct = With(5, 6, 6);
    no_mct.use_mct = false;
    no_mct.layer_bytes = {3000};
    no_mct.lossless_last_layer = true;
    cases.push_back({"no_mct_lossy_to_lossless", 180, 170, 3, 8, 0, 0, no_mct});
    EncodeSettings irreversible = With(4, 6, 6);
    irreversible.irreversible = true;
    irreversible.layer_bytes = {5000};
    cases.push_back({"irreversible_gathers_planes", 160, 150, 3, 8, 0, 0, irreversible});
    return cases;
}

class StripeEncode : public testing::TestWithParam<StripeCase> {};

TEST_P(StripeEncode, RowsMakeTheFileOfWholePlanes)
{
    const StripeCase& c = GetParam();
    const SourceImage original = Picture(c.width, c.height, c.components, c.precision, c.x0, c.y0, 7);
    std::vector<uint8_t> whole;
    {
        CodecHandle codec = CreateCodec();
        SetThreads(*codec, 1);
        SourceImage image = original;
        const Outcome outcome = EncodeWithSettings(*codec, image, c.settings, OutputFormat::CODESTREAM, whole);
        ASSERT_TRUE(outcome.Ok()) << outcome.text;
    }
    for (const int32_t threads : {1, 2, 3, 8}) {
        CodecHandle codec = CreateCodec();
        SetThreads(*codec, threads);
        PictureRows source{&original};
        std::vector<uint8_t> file;
        const Outcome outcome = EncodeRowsWithSettings(*codec, source.Rows(), c.settings, OutputFormat::CODESTREAM, file);
        ASSERT_TRUE(outcome.Ok()) << outcome.text << " on " << threads << " threads";
        EXPECT_TRUE(file == whole) << threads << " threads: " << file.size() << " bytes against " << whole.size();
        EXPECT_TRUE(source.in_order);
        EXPECT_EQ(source.next, c.height);
        // A tile row's rows come in stripes, not all at once.
        if (!c.settings.irreversible && c.height > 256) EXPECT_GT(source.reads, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, StripeEncode, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<StripeCase>& info) { return std::string(info.param.name); });

TEST(StripeEncode, ARefusedReadEndsTheEncodeWithItsReason)
{
    const SourceImage original = Picture(120, 400, 3, 8, 0, 0, 3);
    for (const bool irreversible : {false, true}) {
        PictureRows source{&original};
        SourceRows rows = source.Rows();
        auto read = rows.read;
        rows.read = [read](int32_t first, int32_t count, int32_t* const* planes, std::string& error) {
            if (first + count > 300) {
                error = "the file ends at row 300";
                return false;
            }
            return read(first, count, planes, error);
        };
        EncodeSettings settings;
        settings.irreversible = irreversible;
        CodecHandle codec = CreateCodec();
        SetThreads(*codec, 4);
        std::vector<uint8_t> file;
        const Outcome outcome = EncodeRowsWithSettings(*codec, rows, settings, OutputFormat::JP2, file);
        EXPECT_EQ(outcome.reason, Reason::INVALID_ARGUMENT);
        EXPECT_EQ(outcome.text, "the file ends at row 300");
        EXPECT_TRUE(file.empty());
    }
}

// The column pass by rows gives the plane pass's columns: both pass over
// regions of every small height from either parity, the plane's made with
// one level of ForwardDwt53 on a region one sample wide (its row pass of
// one even-start sample changes nothing), also at magnitudes that need 64
// bits.
TEST(StripeEncode, ColumnsByRowsAreThePlanePassColumns)
{
    std::mt19937 rng(11);
    for (const int32_t scale : {0, 4}) {
        for (int32_t height = 1; height <= 12; ++height) {
            for (const int32_t odd : {0, 1}) {
                std::vector<int32_t> column(static_cast<size_t>(height));
                for (int32_t& v : column) v = static_cast<int32_t>(rng() % 2001) - 1000 << (scale * 6);
                std::vector<int32_t> plane = column;
                DwtScratch scratch;
                ForwardDwt53(scratch, plane.data(), 0, odd, 1, odd + height, 1);
                ForwardColumns53 columns;
                StartForwardColumns53(columns, 1, height, odd);
                std::vector<int32_t> by_rows(static_cast<size_t>(height), INT32_MIN);
                const int32_t low_count = columns.low_count;
                for (int32_t y = 0; y < height; ++y) {
                    ColumnOutput out[MOST_COLUMN_OUTPUTS];
                    const int32_t made = PushForwardColumns53(columns, &column[static_cast<size_t>(y)], out);
                    for (int32_t k = 0; k < made; ++k)
                        by_rows[static_cast<size_t>(out[k].low ? out[k].index : low_count + out[k].index)] = out[k].row[0];
                }
                EXPECT_EQ(by_rows, plane) << "height " << height << ", odd " << odd << ", scale " << scale;
            }
        }
    }
}

}  // namespace
}  // namespace korvax
