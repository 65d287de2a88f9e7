/*
 * Draws random encoder test cases from a seed, turns them into command-line arguments and converts
 * them to and from one line of text. DrawCase passes one Rng and one Case through the draw
 * functions in a fixed order, and later steps read what earlier ones set, so adding, removing or
 * moving a draw changes the cases that existing seeds give. Optional fields hold zero, a negative
 * number or an empty list while not given, and the argument and text writers leave those out.
 * CaseText and ParseCase share their keys and name tables and must be changed together.
 */
#include "case.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "korvax/frames.h"
#include "random.h"

namespace korvax::campaign {
namespace {

// These tables are indexed by the enum values, both when writing and when ParseCase turns a name
// back into a number, so their order must follow the enums.
const char* const SOURCE_NAMES[] = {"noise", "gradient", "flat", "blocks", "photo", "texture", "checker"};
const char* const INPUT_NAMES[] = {"pnm", "png", "pgx", "tiff", "jpeg"};
const char* const OUTPUT_NAMES[] = {"j2k", "jp2", "kvx"};
// Indexed by Case::order, which is drawn from 0 to 4; a negative order means that none was given.
const char* const ORDER_NAMES[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
// The tool's names of the code-block style flags, bit by bit.
const char* const STYLE_NAMES[] = {"bypass", "reset", "termall", "vcausal", "pterm", "segsym"};
// Must equal the number of entries in STYLE_NAMES: it bounds both the drawn mask, 1 to 63, and the
// loop that names its bits.
constexpr int32_t STYLE_COUNT = 6;

// The camera frames the C interface accepts.
bool IsFrameSize(int32_t w, int32_t h) { return (w == 640 && h == 480) || (w == 800 && h == 600) || (w == 1024 && h == 768); }

void DrawSize(Rng& rng, Case& c)
{
    // The weights add up to 100, so each one reads as a percentage.
    switch (rng.Weighted({14, 30, 22, 10, 18, 3, 3})) {
    case 0: c.width = int32_t(rng.Range(1, 8)), c.height = int32_t(rng.Range(1, 8)); break;
    case 1: c.width = int32_t(rng.Range(1, 64)), c.height = int32_t(rng.Range(1, 64)); break;
    case 2: c.width = int32_t(rng.LogRange(1, 300)), c.height = int32_t(rng.LogRange(1, 300)); break;
    case 3:  // thin
        c.width = int32_t(rng.Range(1, 4)), c.height = int32_t(rng.LogRange(16, 3000));
        // Half of the thin pictures lie on their side: 2 by 900 becomes 900 by 2.
        if (rng.Chance(0.5)) std::swap(c.width, c.height);
        break;
    case 4: c.width = int32_t(rng.Range(32, 700)), c.height = int32_t(rng.Range(32, 600)); break;
    case 5: c.width = int32_t(rng.Range(700, 2048)), c.height = int32_t(rng.Range(500, 1536)); break;
    default: {
        // The same three sizes as in IsFrameSize. Without this case DrawFramePath would seldom
        // have a picture to work on.
        const int32_t sizes[3][2] = {{640, 480}, {800, 600}, {1024, 768}};
        const auto& s = sizes[rng.Range(0, 2)];
        c.width = s[0], c.height = s[1];
    }
    }
}

// The picture: source, components, precision and the input file.
void DrawPicture(Rng& rng, Case& c, int32_t photos)
{
    DrawSize(rng, c);
    // The index drawn runs from 0 to 3, and adding one gives the component count: one and three
    // are the common ones.
    c.components = int32_t(1 + rng.Weighted({40, 10, 35, 15}));
    // With no photos at hand the photo source gets weight zero, since a photo number could then
    // only be drawn from the empty range 0 to -1.
    std::vector<double> source_weights = {22, 18, 8, 14, photos > 0 ? 22.0 : 0.0, 10, 6};
    c.source = static_cast<Source>(rng.Weighted(source_weights));
    if (c.source == Source::PHOTO) {
        c.photo = int32_t(rng.Range(0, photos - 1));
        c.crop_x = int32_t(rng.Range(0, 2047));
        c.crop_y = int32_t(rng.Range(0, 2047));
    }
    // The file: PNG and TIFF hold every component count at 8 or 16 bits,
    // PNM one or three at any precision, JPEG one or three at 8 bits (lossy:
    // the picture coded is what the tool reads from it), PGX one, signed or
    // not.
    if (c.components == 2 || c.components == 4) c.input = rng.Chance(0.7) ? InputFile::PNG : InputFile::TIFF;
    else if (c.components == 3) c.input = static_cast<InputFile>(rng.Weighted({55, 18, 0, 15, 12}));
    else c.input = static_cast<InputFile>(rng.Weighted({38, 12, 32, 9, 9}));
    const double bit_choice = rng.Unit();
    // 8 bits come up in at least 35 cases of 100 and 16 bits in at least 15; the remaining half is
    // spread evenly over 1 to 16, these two included.
    int32_t bits = bit_choice < 0.35 ? 8 : bit_choice < 0.5 ? 16 : int32_t(rng.Range(1, 16));
    if (c.input == InputFile::JPEG) {
        c.file_bits = 8;
        c.jpeg_quality = int32_t(rng.Range(30, 100));
        // file_bits is the precision of the input file, while bits is the one asked for with
        // --bits. Zero in bits leaves that argument out.
        if (rng.Chance(0.12)) c.bits = int32_t(rng.Range(1, 16));
    } else if (c.input == InputFile::PNG || c.input == InputFile::TIFF) {
        // These files hold only 8 or 16 bits, so a draw of 12 gives a 16-bit file with --bits 12,
        // and a draw of 5 an 8-bit file with --bits 5.
        c.file_bits = bits > 8 ? 16 : 8;
        if (bits != 8 && bits != 16) c.bits = bits;  // the tool rescales to the precision drawn
    } else {
        c.file_bits = bits;
        if (rng.Chance(0.12)) c.bits = int32_t(rng.Range(1, 16));
    }
    // This may replace the value set above, so that --bits is also tried above, below or equal to
    // the precision of the file.
    if ((c.input == InputFile::PNG || c.input == InputFile::TIFF) && rng.Chance(0.1)) c.bits = int32_t(rng.Range(1, 16));
    c.is_signed = c.input == InputFile::PGX && rng.Chance(0.4);
}

// The budget's kind; the figures come after the coding options
// (DrawBudgetFigures), which decide what the headers take.
void DrawBudgetKind(Rng& rng, Case& c)
{
    // The fifth weight falls from 10 to 1 above 40000 pixels, which makes that kind of budget rare
    // on larger pictures.
    c.budget = static_cast<Budget>(rng.Weighted({8, 14, 26, 10, c.Pixels() <= 40000 ? 10.0 : 1.0, 32}));
    c.lossless_last = c.budget == Budget::BPP && rng.Chance(0.2);
}

}  // namespace

// Estimates the bytes spent on headers, with one packet for each layer, component and resolution
// of each tile. One component, six resolutions, one tile, one layer and no markers, outside JP2,
// give 130 + 3 + 24 + 14 + 6 = 177. Precincts are not counted, so this is a figure to draw budgets
// from and not a bound.
double HeaderBytes(const Case& c, int32_t layers)
{
    const double resolutions = c.Levels() + 1.0;
    // A packet: a byte at least, and its SOP and EPH markers.
    const double packet = 1.0 + (c.sop ? 6.0 : 0.0) + (c.eph ? 2.0 : 0.0);
    return 130.0 + 3.0 * c.components + 4.0 * resolutions + (c.output == Output::JP2 ? 90.0 : 0.0) +
           double(c.Tiles()) * (14.0 + (c.tlm ? 6.0 : 0.0) + layers * c.components * resolutions * packet);
}

namespace {

// Needs the budget kind, the coding options and the output format to be set, since HeaderBytes
// reads them. One bits-per-pixel figure is drawn first and then converted to the unit of the
// budget.
void DrawBudgetFigures(Rng& rng, Case& c)
{
    const double pixels = double(c.Pixels());
    const double raw_bpp = double(c.components) * c.Bits();
    const int32_t layers = c.budget == Budget::BPP ? int32_t(rng.Weighted({45, 20, 15, 10, 5, 5}) + 1) : 1;
    // The fewest bits per pixel drawn: the headers', or (one case in four)
    // far below them.
    const double least = rng.Chance(0.75) ? std::min(raw_bpp, 8.0 * HeaderBytes(c, layers) / pixels) : 0.005;
    const double bpp = rng.LogUniform(least, std::max(least * 1.01, raw_bpp * 1.3));
    switch (c.budget) {
    // A rate of 75 is one bit per pixel, in step with FileBudget, where the bytes are rate times
    // pixels over 600.
    case Budget::RATE: c.rate = int32_t(std::clamp(bpp * 75.0, 1.0, 100000.0)); break;
    case Budget::BPP: {
        std::vector<double> values = {bpp};
        // Only the first value respects the lower bound found above; the others start at 0.005, so
        // after sorting the first layer may be far smaller than the headers.
        for (int32_t l = 1; l < layers; ++l) values.push_back(rng.LogUniform(0.005, raw_bpp * 1.3));
        std::sort(values.begin(), values.end());
        for (double v : values) {
            // Three significant digits, as a user types them, still increasing.
            char text[32];
            std::snprintf(text, sizeof text, "%.3g", v);
            const double typed = std::atof(text);
            // Rounding can make neighbours equal: 1.233 and 1.234 both become 1.23, and the second
            // is dropped. A case can therefore end up with fewer layers than were drawn.
            if (c.bpp.empty() || typed > c.bpp.back()) c.bpp.push_back(typed);
        }
        break;
    }
    case Budget::SIZE: c.size = std::max<int64_t>(64, int64_t(bpp * pixels / 8.0)); break;
    // Drawn in tenths, which is the precision EncodeArguments prints. At 8 bits the range is 100
    // to 680, that is 10.0 to 68.0 dB.
    case Budget::PSNR: c.psnr = double(rng.Range(100, 10 * (int64_t(6 * c.Bits()) + 20))) / 10.0; break;
    default: break;
    }
}

// Each option is left at its unset value unless its chance comes up, so most cases combine only
// some of them.
void DrawCoding(Rng& rng, Case& c)
{
    c.irreversible = !c.Exact() && rng.Chance(0.45);
    if (rng.Chance(0.6)) c.levels = int32_t(rng.Chance(0.12) ? rng.Range(9, 32) : rng.Range(0, 8));
    if (rng.Chance(0.4)) {
        c.block_w = int32_t(rng.Range(2, 10));
        // Block sizes are kept as exponents of two whose sum is at most 12, the 4096 samples JPEG
        // 2000 allows in a code-block. A width exponent of 10 leaves only 2 for the height, a
        // block of 1024 by 4.
        c.block_h = int32_t(rng.Range(2, std::min<int64_t>(10, 12 - c.block_w)));
    }
    if (rng.Chance(0.25)) {
        const int32_t count = int32_t(rng.Range(1, 3));
        for (int32_t i = 0; i < count; ++i) {
            // Exponents go up to 8, a precinct of 256, in four cases of five, and up to 15, which
            // is 32768, in the rest.
            const int32_t top = rng.Chance(0.8) ? 8 : 15;
            c.precincts.push_back({int32_t(rng.Range(0, top)), int32_t(rng.Range(0, top))});
        }
    }
    if (rng.Chance(0.3)) {
        c.origin_x = int32_t(rng.Chance(0.5) ? rng.Range(0, 9) : rng.LogRange(1, 1 << 20));
        c.origin_y = int32_t(rng.Chance(0.5) ? rng.Range(0, 9) : rng.LogRange(1, 1 << 20));
    }
    if (rng.Chance(0.25)) {
        // Tiles of a fraction of the picture, rarely very many of them.
        const int64_t most = rng.Chance(0.9) ? 256 : 2048;
        // The tile size is drawn again until the count is within the limit. A failed try resets
        // the size to zero, so after twenty failures the case simply has no tiles.
        for (int32_t tries = 0; tries < 20; ++tries) {
            c.tile_w = int32_t(rng.LogRange(1, c.width + c.OriginX() + 8));
            c.tile_h = int32_t(rng.LogRange(1, c.height + c.OriginY() + 8));
            if (rng.Chance(0.3)) {
                // The grid's origin at most the image's, and (but rarely)
                // its first tile reaching the image.
                const bool reach = rng.Chance(0.95);
                // The first tile must cover the image's origin. With the origin at 100 and tiles
                // of 30 the grid may start from 71 to 100: from 71 the tile covers 71 to 100,
                // while from 70 it would end at 99.
                c.tile_x0 = int32_t(rng.Range(reach ? std::max(0, c.OriginX() - c.tile_w + 1) : 0, c.OriginX()));
                c.tile_y0 = int32_t(rng.Range(reach ? std::max(0, c.OriginY() - c.tile_h + 1) : 0, c.OriginY()));
            } else {
                // Clears a grid origin that an earlier try may have left behind.
                c.tile_x0 = c.tile_y0 = -1;
            }
            if (c.Tiles() <= most) break;
            c.tile_w = c.tile_h = 0;
        }
        // A grid origin from the last failed try must go as well, or --tile-origin would be passed
        // without --tile.
        if (c.tile_w == 0) c.tile_x0 = c.tile_y0 = -1;
    }
    if (rng.Chance(0.5)) c.order = int32_t(rng.Range(0, 4));
    // Zero is kept out of the draw because it stands for no styles given.
    if (rng.Chance(0.25)) c.styles = int32_t(rng.Range(1, (1 << STYLE_COUNT) - 1));
    if (rng.Chance(0.15)) c.guard_bits = int32_t(rng.Range(0, 7));
    c.no_mct = c.components >= 3 && rng.Chance(0.15);
    c.sop = rng.Chance(0.15);
    c.eph = rng.Chance(0.15);
    c.tlm = rng.Chance(0.15);
    c.plt = rng.Chance(0.15);
}

// A .kvx of a camera-frame size with no other option goes the C interface's
// way: drawn on purpose, since the other draws rarely leave every option out.
void DrawFramePath(Rng& rng, Case& c)
{
    if (!IsFrameSize(c.width, c.height) || c.input == InputFile::PGX || !rng.Chance(0.6)) return;
    // Starting from a fresh Case drops every coding option at once, and only the picture and the
    // seed are carried over. For this reason the step must come before DrawDecodes, whose fields
    // would otherwise be lost.
    Case frame;
    frame.seed = c.seed;
    frame.source = c.source, frame.photo = c.photo, frame.crop_x = c.crop_x, frame.crop_y = c.crop_y;
    frame.width = c.width, frame.height = c.height;
    frame.components = c.components, frame.input = c.input, frame.file_bits = c.file_bits;
    // FramePath accepts no other precision, so any other --bits is dropped here.
    if (c.bits == 8 || c.bits == 16) frame.bits = c.bits;
    // Half of these are lossless, a quarter have a rate and a quarter use the default.
    frame.budget = rng.Chance(0.5) ? Budget::LOSSLESS : rng.Chance(0.5) ? Budget::RATE : Budget::DEFAULT_RATE;
    // Set for all three budgets, but only Budget::RATE makes use of it.
    frame.rate = int32_t(rng.LogRange(1, 3000));
    frame.output = Output::KVX;
    c = frame;
}

// Comes last because its ranges depend on the final levels, layers, size and origin of the case.
void DrawDecodes(Rng& rng, Case& c)
{
    c.encode_threads = int32_t(rng.Range(1, 4));
    c.decode_threads = int32_t(rng.Range(2, 5));
    // Never more than the levels there are to leave out, and at most 6.
    if (rng.Chance(0.5)) c.reduce = int32_t(rng.Range(0, std::min(c.Levels(), 6)));
    if (rng.Chance(0.6)) {
        c.has_region = true;
        c.region_w = rng.Range(1, c.width);
        c.region_h = rng.Range(1, c.height);
        // The region is placed in the coordinates of the image's origin and stays inside the
        // picture: with origin 20, width 100 and region width 30, x is 20 to 90 and the right edge
        // at most 120.
        c.region_x = c.OriginX() + rng.Range(0, c.width - c.region_w);
        c.region_y = c.OriginY() + rng.Range(0, c.height - c.region_h);
    }
    c.tool_output = int32_t(rng.Range(0, 2));
    c.whole = rng.Chance(0.3);
    // Asks for fewer layers than were coded, so it needs at least two. Zero leaves the field
    // unset.
    if (c.Layers() > 1 && rng.Chance(0.5)) c.decode_layers = int32_t(rng.Range(1, c.Layers() - 1));
    // A memory limit, now and then small enough to be refused.
    if (rng.Chance(0.08)) c.memory_limit_mib = int32_t(rng.LogRange(1, 4096));
}

// Turns exponents back into sizes, 6 and 5 into 64x32. Both must be from 0 to 30 for the shift to
// fit an int.
std::string Exponents(int32_t w, int32_t h) { return std::to_string(1 << w) + "x" + std::to_string(1 << h); }

// Seventeen significant digits are enough for a double to come back unchanged when ParseCase reads
// it with atof.
std::string Join(const std::vector<double>& values)
{
    std::string text;
    for (double v : values) {
        char piece[32];
        std::snprintf(piece, sizeof piece, "%.17g", v);
        if (!text.empty()) text += ',';
        text += piece;
    }
    return text;
}

// Gives -1 for an unknown name. For the order that equals not given; the callers that cast to an
// enum raise it to 0 first.
template <size_t N>
int32_t IndexOf(const char* const (&names)[N], const std::string& name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) return int32_t(i);
    }
    return -1;
}

// An empty text gives no parts and a separator at the very end adds none, but two in a row give an
// empty part, which is why ParseCase skips empty words.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

// The first number must stop exactly at the separator and the second at the end of the text, so
// 64x32 passes and 64x32k does not. The outputs may have been written even when the result is
// false.
bool ParsePairText(const std::string& text, char separator, int64_t& a, int64_t& b)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos) return false;
    char* end = nullptr;
    a = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() + at) return false;
    b = std::strtoll(text.c_str() + at + 1, &end, 10);
    return *end == '\0';
}

// The inverse of Exponents for one side: 64 gives 6, and 48, not being a power of two, gives -1.
int32_t ExponentOf(int64_t value)
{
    for (int32_t e = 0; e < 31; ++e) {
        if (value == (int64_t{1} << e)) return e;
    }
    return -1;
}

}  // namespace

int64_t Case::Tiles() const
{
    if (tile_w <= 0 || tile_h <= 0) return 1;
    const int64_t gx = tile_x0 >= 0 ? tile_x0 : 0, gy = tile_y0 >= 0 ? tile_y0 : 0;
    const int64_t right = OriginX() + int64_t{width}, bottom = OriginY() + int64_t{height};
    // The first tile index is rounded down and the end index up. With the grid at 0, tiles of 30
    // and an image from 35 to 135 these are 1 and 5, so four tiles across. Rounding down by plain
    // division relies on the grid's origin not lying beyond the image's.
    const int64_t first_x = (OriginX() - gx) / tile_w, first_y = (OriginY() - gy) / tile_h;
    const int64_t last_x = (right - gx + tile_w - 1) / tile_w, last_y = (bottom - gy + tile_h - 1) / tile_h;
    return (last_x - first_x) * (last_y - first_y);
}

// Both edges are divided by two to the power of reduce and rounded up, so only samples on
// multiples of that step survive. With reduce 3, the columns from 1 up to 6 become 1 to 1 and
// nothing is left, while 0 up to 5 becomes 0 to 1, one column.
bool Case::EmptyDecode() const
{
    auto ceil_shift = [this](int64_t v) { return (v + (int64_t{1} << reduce) - 1) >> reduce; };
    const int64_t x0 = has_region ? region_x : OriginX(), y0 = has_region ? region_y : OriginY();
    const int64_t x1 = has_region ? region_x + region_w : OriginX() + int64_t{width};
    const int64_t y1 = has_region ? region_y + region_h : OriginY() + int64_t{height};
    return ceil_shift(x0) >= ceil_shift(x1) || ceil_shift(y0) >= ceil_shift(y1);
}

// Has to agree with the arguments EncodeArguments writes: a new coding option belongs in
// other_choices too, or cases using it would be expected to take the camera path.
bool Case::FramePath() const
{
    // The library's choice, as the tool asks it: only --rate, --lossless and
    // --bits given (a PGX file's component never takes the C interface).
    const bool other_choices = irreversible || levels >= 0 || block_w >= 0 || !precincts.empty() || tile_w != 0 ||
                               tile_x0 >= 0 || origin_x >= 0 || order >= 0 || styles != 0 || guard_bits >= 0 ||
                               no_mct || sop || eph || tlm || plt;
    korvax::EncodeTargets targets;
    switch (budget) {
    case Budget::DEFAULT_RATE: break;
    case Budget::RATE: targets.rates = {rate}; break;
    case Budget::LOSSLESS: targets.lossless = true; break;
    // Budgets in bits per pixel, bytes or PSNR count as a choice of their own and rule the camera
    // path out.
    default: return false;
    }
    // JP2 is passed as a plain codestream too; only KVX is told apart here.
    const korvax::OutputFormat format = output == Output::KVX ? korvax::OutputFormat::SCRAMBLED
                                                              : korvax::OutputFormat::CODESTREAM;
    // A PNG or PNM raster holds 8 or 16 bits a sample.
    return input != InputFile::PGX && (bits == 0 || bits == 8 || bits == 16) &&
           korvax::CodesAsCameraFrame(width, height, bits == 0 ? 8 : bits, format, targets, other_choices);
}

int32_t Case::CodedComponents() const
{
    // On the camera path three components are coded whatever the input has, so a grey picture
    // gives 3 here and not 1.
    if (FramePath()) return 3;
    return components;
}

Case DrawCase(uint64_t seed, int32_t photos)
{
    Rng rng(seed);
    Case c;
    c.seed = seed;
    DrawPicture(rng, c, photos);
    DrawBudgetKind(rng, c);
    DrawCoding(rng, c);
    // The output format is drawn before the budget figures because HeaderBytes adds 90 bytes for
    // JP2.
    c.output = static_cast<Output>(rng.Weighted({40, 30, 30}));
    DrawBudgetFigures(rng, c);
    DrawFramePath(rng, c);
    DrawDecodes(rng, c);
    return c;
}

// Writes only what the case sets, so that the tool's own defaults apply to all the rest.
std::vector<std::string> EncodeArguments(const Case& c)
{
    std::vector<std::string> a;
    if (c.memory_limit_mib > 0) a.insert(a.end(), {"--memory-limit", std::to_string(c.memory_limit_mib) + "M"});
    switch (c.budget) {
    case Budget::DEFAULT_RATE: break;
    case Budget::RATE: a.insert(a.end(), {"--rate", std::to_string(c.rate)}); break;
    case Budget::BPP: {
        std::string text;
        for (double v : c.bpp) {
            char piece[32];
            // Drawn values were already rounded to three digits, so the tool receives the very
            // numbers that c.bpp holds.
            std::snprintf(piece, sizeof piece, "%.3g", v);
            if (!text.empty()) text += ',';
            text += piece;
        }
        a.insert(a.end(), {"--bpp", text});
        if (c.lossless_last) a.push_back("--lossless");
        break;
    }
    case Budget::SIZE: a.insert(a.end(), {"--size", std::to_string(c.size)}); break;
    case Budget::PSNR: {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", c.psnr);
        a.insert(a.end(), {"--psnr", text});
        break;
    }
    case Budget::LOSSLESS: a.push_back("--lossless"); break;
    }
    if (c.bits != 0) a.insert(a.end(), {"--bits", std::to_string(c.bits)});
    if (c.irreversible) a.push_back("--irreversible");
    if (c.levels >= 0) a.insert(a.end(), {"--levels", std::to_string(c.levels)});
    if (c.block_w >= 0) a.insert(a.end(), {"--block", Exponents(c.block_w, c.block_h)});
    if (!c.precincts.empty()) {
        std::string text;
        for (auto [w, h] : c.precincts) {
            if (!text.empty()) text += ',';
            text += Exponents(w, h);
        }
        a.insert(a.end(), {"--precincts", text});
    }
    if (c.tile_w > 0) a.insert(a.end(), {"--tile", std::to_string(c.tile_w) + "x" + std::to_string(c.tile_h)});
    // The x value alone decides, since both coordinates are set and cleared together; the same
    // holds for --origin below.
    if (c.tile_x0 >= 0)
        a.insert(a.end(), {"--tile-origin", std::to_string(c.tile_x0) + "," + std::to_string(c.tile_y0)});
    if (c.origin_x >= 0) a.insert(a.end(), {"--origin", std::to_string(c.origin_x) + "," + std::to_string(c.origin_y)});
    if (c.order >= 0) a.insert(a.end(), {"--order", ORDER_NAMES[c.order]});
    if (c.styles != 0) {
        std::string text;
        for (int32_t s = 0; s < STYLE_COUNT; ++s) {
            // A mask of 5 has bits 0 and 2 set and gives bypass,termall.
            if ((c.styles & (1 << s)) == 0) continue;
            if (!text.empty()) text += ',';
            text += STYLE_NAMES[s];
        }
        a.insert(a.end(), {"--styles", text});
    }
    if (c.guard_bits >= 0) a.insert(a.end(), {"--guard-bits", std::to_string(c.guard_bits)});
    if (c.no_mct) a.push_back("--no-mct");
    if (c.sop) a.push_back("--sop");
    if (c.eph) a.push_back("--eph");
    if (c.tlm) a.push_back("--tlm");
    if (c.plt) a.push_back("--plt");
    return a;
}

// The region is passed in unreduced coordinates, offset by the image's origin, even when --reduce
// is given as well.
std::vector<std::string> CropArguments(const Case& c)
{
    std::vector<std::string> a;
    if (c.reduce > 0) a.insert(a.end(), {"--reduce", std::to_string(c.reduce)});
    if (c.has_region)
        a.insert(a.end(), {"--region", std::to_string(c.region_x) + "," + std::to_string(c.region_y) + "," +
                                           std::to_string(c.region_w) + "," + std::to_string(c.region_h)});
    return a;
}

const char* InputExtension(const Case& c)
{
    if (c.input == InputFile::PNG) return ".png";
    if (c.input == InputFile::TIFF) return ".tif";
    if (c.input == InputFile::JPEG) return ".jpg";
    if (c.input == InputFile::PGX) return ".pgx";
    // DrawPicture gives PNM only to one or three components, which are the grey and the colour
    // form.
    return c.components == 1 ? ".pgm" : ".ppm";
}

const char* OutputExtension(const Case& c) { return c.output == Output::JP2 ? ".jp2" : c.output == Output::KVX ? ".kvx" : ".j2k"; }

std::string ShellLine(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) {
        // An empty word is quoted too, as it would otherwise vanish from the line. Numbers, sizes
        // and lists such as 0,0,64,64 need no quotes.
        const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_.,/=:+x") == std::string::npos;
        line += (line.empty() ? "" : " ") + (plain ? w : "'" + w + "'");
    }
    return line;
}

// The bytes the budget allows for the file, or -1 where it sets no size, as with PSNR and
// lossless. For the default rate, 640 by 480 gives 75 * 307200 / 600 = 38400 bytes.
int64_t FileBudget(const Case& c)
{
    if (c.lossless_last) return -1;  // the last layer takes what it needs
    switch (c.budget) {
    case Budget::DEFAULT_RATE: return int64_t{75} * c.width * c.height / 600;
    // Widened first, because a rate of 100000 times a large picture does not fit in 32 bits.
    case Budget::RATE: return int64_t{c.rate} * c.width * c.height / 600;
    // The last value is the largest and covers the whole file, not just its last layer. The list
    // must not be empty.
    case Budget::BPP: return static_cast<int64_t>(c.bpp.back() * double(c.Pixels()) / 8.0);
    case Budget::SIZE: return c.size;
    default: return -1;
    }
}

// Optional fields are written only when set, and ParseCase starts from a default Case, so a
// missing key reads back as not given. A new field needs a key in both functions, or a case
// replayed from its text would differ.
std::string CaseText(const Case& c)
{
    std::ostringstream t;
    char seed[32];
    // Hexadecimal without a prefix; ParseCase reads the seed back in base 16.
    std::snprintf(seed, sizeof seed, "%016llx", static_cast<unsigned long long>(c.seed));
    t << "seed=" << seed << " w=" << c.width << " h=" << c.height << " c=" << c.components << " fbits=" << c.file_bits
      << (c.is_signed ? " signed=1" : "") << " src=" << SOURCE_NAMES[int(c.source)];
    if (c.source == Source::PHOTO) t << " photo=" << c.photo << "@" << c.crop_x << "," << c.crop_y;
    t << " in=" << INPUT_NAMES[int(c.input)] << " out=" << OUTPUT_NAMES[int(c.output)];
    if (c.input == InputFile::JPEG) t << " quality=" << c.jpeg_quality;
    if (c.bits) t << " bits=" << c.bits;
    switch (c.budget) {
    case Budget::DEFAULT_RATE: t << " budget=default"; break;
    case Budget::RATE: t << " budget=rate:" << c.rate; break;
    case Budget::BPP: t << " budget=bpp:" << Join(c.bpp) << (c.lossless_last ? " lossless_last=1" : ""); break;
    case Budget::SIZE: t << " budget=size:" << c.size; break;
    case Budget::PSNR: t << " budget=psnr:" << Join({c.psnr}); break;
    case Budget::LOSSLESS: t << " budget=lossless"; break;
    }
    if (c.irreversible) t << " irreversible=1";
    if (c.levels >= 0) t << " levels=" << c.levels;
    if (c.block_w >= 0) t << " block=" << Exponents(c.block_w, c.block_h);
    if (!c.precincts.empty()) {
        t << " precincts=";
        for (size_t i = 0; i < c.precincts.size(); ++i)
            t << (i ? "," : "") << Exponents(c.precincts[i].first, c.precincts[i].second);
    }
    if (c.tile_w > 0) t << " tile=" << c.tile_w << "x" << c.tile_h;
    if (c.tile_x0 >= 0) t << " tile_origin=" << c.tile_x0 << "," << c.tile_y0;
    if (c.origin_x >= 0) t << " origin=" << c.origin_x << "," << c.origin_y;
    if (c.order >= 0) t << " order=" << ORDER_NAMES[c.order];
    // Written as the mask itself, unlike the names on the command line.
    if (c.styles) t << " styles=" << c.styles;
    if (c.guard_bits >= 0) t << " guard=" << c.guard_bits;
    if (c.no_mct) t << " no_mct=1";
    if (c.sop) t << " sop=1";
    if (c.eph) t << " eph=1";
    if (c.tlm) t << " tlm=1";
    if (c.plt) t << " plt=1";
    if (c.memory_limit_mib) t << " memory=" << c.memory_limit_mib;
    t << " ethreads=" << c.encode_threads << " dthreads=" << c.decode_threads;
    if (c.decode_layers) t << " dlayers=" << c.decode_layers;
    if (c.reduce) t << " reduce=" << c.reduce;
    if (c.has_region) t << " region=" << c.region_x << "," << c.region_y << "," << c.region_w << "," << c.region_h;
    t << " toolout=" << c.tool_output << (c.whole ? " whole=1" : "");
    return t.str();
}

// Keys may come in any order. A repeated key overrides the earlier one, except that bpp values and
// precincts are added to their lists. On failure error says what was expected and c is left partly
// filled.
bool ParseCase(const std::string& text, Case& c, std::string& error)
{
    c = Case{};
    // A line that names neither threads nor budget decodes on one thread at the default rate.
    c.decode_threads = 1;
    c.budget = Budget::DEFAULT_RATE;
    for (const std::string& word : Split(text, ' ')) {
        if (word.empty()) continue;
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            error = "not key=value: " + word;
            return false;
        }
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        // Converted for every word, though only the plain numeric keys use it; text that is not a
        // number gives 0.
        const long long number = std::atoll(value.c_str());
        int64_t a = 0, b = 0;
        if (key == "seed") c.seed = std::strtoull(value.c_str(), nullptr, 16);
        else if (key == "w") c.width = int32_t(number);
        else if (key == "h") c.height = int32_t(number);
        else if (key == "c") c.components = int32_t(number);
        else if (key == "fbits") c.file_bits = int32_t(number);
        else if (key == "signed") c.is_signed = number != 0;
        else if (key == "src") c.source = static_cast<Source>(std::max(0, IndexOf(SOURCE_NAMES, value)));
        else if (key == "photo") {
            const size_t at = value.find('@');
            c.photo = std::atoi(value.substr(0, at).c_str());
            if (at == std::string::npos || !ParsePairText(value.substr(at + 1), ',', a, b)) {
                error = "photo=N@X,Y";
                return false;
            }
            c.crop_x = int32_t(a), c.crop_y = int32_t(b);
        } else if (key == "in") c.input = static_cast<InputFile>(std::max(0, IndexOf(INPUT_NAMES, value)));
        else if (key == "quality") c.jpeg_quality = int32_t(number);
        else if (key == "out") c.output = static_cast<Output>(std::max(0, IndexOf(OUTPUT_NAMES, value)));
        else if (key == "bits") c.bits = int32_t(number);
        else if (key == "budget") {
            // Without a colon find gives npos and substr takes the whole value, so default and
            // lossless need no argument.
            const std::string kind = value.substr(0, value.find(':'));
            const std::string arg = value.find(':') == std::string::npos ? "" : value.substr(value.find(':') + 1);
            if (kind == "default") c.budget = Budget::DEFAULT_RATE;
            else if (kind == "rate") c.budget = Budget::RATE, c.rate = std::atoi(arg.c_str());
            else if (kind == "bpp") {
                c.budget = Budget::BPP;
                for (const std::string& v : Split(arg, ',')) c.bpp.push_back(std::atof(v.c_str()));
            } else if (kind == "size") c.budget = Budget::SIZE, c.size = std::atoll(arg.c_str());
            else if (kind == "psnr") c.budget = Budget::PSNR, c.psnr = std::atof(arg.c_str());
            else if (kind == "lossless") c.budget = Budget::LOSSLESS;
            else {
                error = "unknown budget " + kind;
                return false;
            }
        } else if (key == "lossless_last") c.lossless_last = number != 0;
        else if (key == "irreversible") c.irreversible = number != 0;
        else if (key == "levels") c.levels = int32_t(number);
        else if (key == "block") {
            // The comma expression sets the message and then yields false as the result.
            if (!ParsePairText(value, 'x', a, b)) return error = "block=WxH", false;
            c.block_w = ExponentOf(a), c.block_h = ExponentOf(b);
        } else if (key == "precincts") {
            for (const std::string& p : Split(value, ',')) {
                if (!ParsePairText(p, 'x', a, b)) return error = "precincts=WxH,...", false;
                c.precincts.push_back({ExponentOf(a), ExponentOf(b)});
            }
        } else if (key == "tile") {
            if (!ParsePairText(value, 'x', a, b)) return error = "tile=WxH", false;
            c.tile_w = int32_t(a), c.tile_h = int32_t(b);
        } else if (key == "tile_origin" || key == "origin") {
            if (!ParsePairText(value, ',', a, b)) return error = key + "=X,Y", false;
            (key == "origin" ? c.origin_x : c.tile_x0) = int32_t(a);
            (key == "origin" ? c.origin_y : c.tile_y0) = int32_t(b);
        } else if (key == "order") c.order = IndexOf(ORDER_NAMES, value);
        else if (key == "styles") c.styles = int32_t(number);
        else if (key == "guard") c.guard_bits = int32_t(number);
        else if (key == "no_mct") c.no_mct = number != 0;
        else if (key == "sop") c.sop = number != 0;
        else if (key == "eph") c.eph = number != 0;
        else if (key == "tlm") c.tlm = number != 0;
        else if (key == "plt") c.plt = number != 0;
        else if (key == "ethreads") c.encode_threads = int32_t(number);
        else if (key == "memory") c.memory_limit_mib = int32_t(number);
        else if (key == "dlayers") c.decode_layers = int32_t(number);
        else if (key == "dthreads") c.decode_threads = int32_t(number);
        else if (key == "reduce") c.reduce = int32_t(number);
        else if (key == "region") {
            const std::vector<std::string> f = Split(value, ',');
            if (f.size() != 4) return error = "region=X,Y,W,H", false;
            c.has_region = true;
            c.region_x = std::atoll(f[0].c_str()), c.region_y = std::atoll(f[1].c_str());
            c.region_w = std::atoll(f[2].c_str()), c.region_h = std::atoll(f[3].c_str());
        } else if (key == "toolout") c.tool_output = int32_t(number);
        else if (key == "whole") c.whole = number != 0;
        else {
            error = "unknown key " + key;
            return false;
        }
    }
    // Checked after the loop because the keys may come in any order.
    if (c.width < 1 || c.height < 1 || c.components < 1 || c.components > 4 || c.file_bits < 1 || c.file_bits > 16) {
        error = "the picture needs w, h >= 1, c of 1 to 4 and fbits of 1 to 16";
        return false;
    }
    return true;
}

}  // namespace korvax::campaign
