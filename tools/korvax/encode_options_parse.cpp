/*
 * Turns the parsed command line of encode into an EncodeRequest and words refusals in terms of the
 * options the user gave. One table pairs option names with functions that store their values, a
 * second holds the plain flags; the option specs and the parsing loop both read them, so an entry
 * added there is announced as well as applied. ParseEncodeRequest takes the options one by one,
 * then hands the collected settings and targets to the library's checks. WithOptions ties a
 * refusal to options by its setting or, without one, by its words. OutputFormatFor works
 * separately, from the output name and --format.
 */
#include "encode_options_parse.h"
#include "korvax/encode.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace korvax::tool {
namespace {

// "W" "x" "H" (or "W,H" with separator ','), each a whole number.
bool ParsePair(const std::string& text, char separator, int64_t& a, int64_t& b)
{
    size_t at = text.find(separator);
    // A capital X is tried only when there is no small one, so "64X32" reads like "64x32".
    if (separator == 'x' && at == std::string::npos) at = text.find('X');
    if (at == std::string::npos) return false;
    auto number = [](const std::string& t, int64_t& v) {
        // Ten digits at most keep the sum below 10^10, far inside int64_t, so the loop needs no
        // overflow check. Callers that store an int32_t still have to check the range themselves.
        if (t.empty() || t.size() > 10) return false;
        v = 0;
        for (char c : t) {
            // Signs, spaces and decimal points end here too, so both numbers are non-negative
            // whenever the pair is accepted.
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    // The split is at the first separator; a second one, as in "8x8x8", lands in the right half
    // and fails there as a non-digit. On failure a may already have been written.
    return number(text.substr(0, at), a) && number(text.substr(at + 1), b);
}

// Keeps empty parts: "a,,b" gives three strings and an empty text gives one empty string. The
// result is therefore never empty, and callers refuse a stray comma because the empty part doesn't
// parse.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // For the last part at is npos, and npos - start is still at least the length left, so
        // substr takes the rest of the text.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The exponent of a power of two from low to high, or -1.
int32_t PowerOfTwo(int64_t value, int32_t low, int32_t high)
{
    // The shift is done in 64 bits. A value of 64 gives 6; 0, 48 or a power outside low to high
    // matches nothing and gives -1.
    for (int32_t e = low; e <= high; ++e) {
        if (value == (int64_t{1} << e)) return e;
    }
    return -1;
}

// Accepts what strtod accepts, provided it uses up the whole text and is finite: "1.5" passes,
// while "1.5x", "inf", "nan" and an overflow such as "1e999" don't. Sign and range are not looked
// at.
bool ParseNumber(const std::string& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

// Stores exponents, not sizes: "64x32" becomes 6 and 5. A size that is no power of two leaves -1
// in the settings, so they are usable only after success.
Status ParseBlock(const std::string& text, EncodeSettings& s)
{
    int64_t w = 0, h = 0;
    if (!ParsePair(text, 'x', w, h)) return UsageError("--block expects WxH, not '" + text + "'");
    s.block_width_exp = PowerOfTwo(w, 0, 30);
    s.block_height_exp = PowerOfTwo(h, 0, 30);
    if (s.block_width_exp < 0 || s.block_height_exp < 0)
        return UsageError("--block takes powers of two, not '" + text + "'");
    return Success();
}

// Appends one entry for each part, in the order typed: "256x256,128x128" adds the exponent pairs
// 8,8 and 7,7. Entries before a bad part stay in the list when the call fails.
Status ParsePrecincts(const std::string& text, EncodeSettings& s)
{
    for (const std::string& part : Split(text, ',')) {
        int64_t w = 0, h = 0;
        PrecinctSize size;
        if (!ParsePair(part, 'x', w, h) || (size.width_exp = PowerOfTwo(w, 0, 30)) < 0 ||
            (size.height_exp = PowerOfTwo(h, 0, 30)) < 0)
            return UsageError("--precincts expects WxH[,WxH...] of powers of two, not '" + text + "'");
        s.precincts.push_back(size);
    }
    return Success();
}

// Names are matched in lower case only and their flags are ORed into cblk_style, so order and
// repeats make no difference.
Status ParseStyles(const std::string& text, EncodeSettings& s)
{
    const struct {
        const char* name;
        int32_t flag;
    } styles[] = {{"bypass", CBLK_STYLE_BYPASS},          {"reset", CBLK_STYLE_RESET},
                  {"termall", CBLK_STYLE_TERMINATE_ALL},  {"vcausal", CBLK_STYLE_VERTICALLY_CAUSAL},
                  {"pterm", CBLK_STYLE_PREDICTABLE},      {"segsym", CBLK_STYLE_SEGMENTATION}};
    for (const std::string& name : Split(text, ',')) {
        // Zero stands for "no such name", which works only as long as each flag in the table is
        // nonzero.
        int32_t flag = 0;
        for (const auto& style : styles) {
            if (name == style.name) flag = style.flag;
        }
        if (flag == 0)
            return UsageError("--styles takes bypass, reset, termall, vcausal, pterm, segsym, not '" + name + "'");
        s.cblk_style |= flag;
    }
    return Success();
}

Status ParseOrder(const std::string& text, EncodeSettings& s)
{
    // The index in this array is what goes into progression ("rpcl" gives 2), so the entries must
    // not be reordered.
    const char* const orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    std::string upper = text;
    // toupper is defined only for values of unsigned char and EOF, hence the parameter type: a
    // plain char may be negative. The typed text is kept unchanged for the message.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (int32_t i = 0; i < 5; ++i) {
        if (upper == orders[i]) {
            s.progression = i;
            return Success();
        }
    }
    return UsageError("--order takes LRCP, RLCP, RPCL, PCRL or CPRL, not '" + text + "'");
}

// Adds to the list in the order typed. Zero and negative numbers get through here and are left to
// CheckEncodeTargets.
Status ParseBpp(const std::string& text, EncodeTargets& t)
{
    for (const std::string& part : Split(text, ',')) {
        double b = 0.0;
        if (!ParseNumber(part, b)) return UsageError("--bpp expects numbers B[,B...], not '" + text + "'");
        t.bpp.push_back(b);
    }
    return Success();
}

// A whole number for a field of the settings: the syntax here, the range in
// the library's checks.
Status ParseWhole(const char* option, const std::string& text, int32_t& field)
{
    int64_t value = 0;
    // The limits given to ParseInt are those of int32_t, which is what makes the narrowing below
    // lossless.
    if (Status s = ParseInt(option, text, INT32_MIN, INT32_MAX, value); !s.Ok()) return s;
    field = static_cast<int32_t>(value);
    return Success();
}

// Reads two non-negative sides or coordinates into int32_t fields. Both are written only when the
// whole pair is good, so a refusal leaves them as they were.
Status ParseSides(const char* option, const std::string& text, char separator, int32_t& a, int32_t& b)
{
    int64_t x = 0, y = 0;
    const char* form = separator == 'x' ? "WxH" : "X,Y";
    // ParsePair lets ten digits through, up to 9999999999, so the upper bound has to be tested
    // before the casts.
    if (!ParsePair(text, separator, x, y) || x > INT32_MAX || y > INT32_MAX)
        return UsageError(std::string(option) + " expects " + form + ", not '" + text + "'");
    a = static_cast<int32_t>(x);
    b = static_cast<int32_t>(y);
    return Success();
}

// How each option of encode with a value (and --lossless) goes into the
// request.
struct EncodeOption {
    const char* name;
    const char* short_name;
    // A plain function pointer: the lambdas in the table must stay without captures, and whatever
    // they need comes in through the value and the request.
    Status (*take)(const std::string& value, EncodeRequest& r);
    bool coding_choice;  // beyond --rate, --lossless and --bits: not the C interface's
    bool takes_value = true;
};

// The flags that set a coding choice of the settings.
const struct {
    const char* name;
    // A pointer to member lets one loop set any of these fields. The value is stored beside it
    // because --no-mct switches its field off while the others switch theirs on.
    bool EncodeSettings::*field;
    bool value;
} SETTING_FLAGS[] = {{"--irreversible", &EncodeSettings::irreversible, true},
                     {"--sop", &EncodeSettings::sop, true},
                     {"--eph", &EncodeSettings::eph, true},
                     {"--no-mct", &EncodeSettings::use_mct, false},
                     {"--tlm", &EncodeSettings::tlm, true},
                     {"--plt", &EncodeSettings::plt, true}};

// Each take function checks the syntax, and sometimes the range, of its own value only. Whether
// options fit together is decided after all of them are stored.
const EncodeOption ENCODE_OPTIONS[] = {
    {"--rate", "-r",
     [](const std::string& v, EncodeRequest& r) {
         int64_t rate = 0;
         if (Status s = ParseInt("--rate", v, INT32_MIN, INT32_MAX, rate); !s.Ok()) return s;
         // Replaces the list, so a later --rate wins over an earlier one, whereas --bpp and
         // --precincts add to theirs.
         r.targets.rates = {rate};
         return Success();
     },
     false},
    {"--bpp", nullptr, [](const std::string& v, EncodeRequest& r) { return ParseBpp(v, r.targets); }, true},
    {"--size", nullptr,
     [](const std::string& v, EncodeRequest& r) { return ParseInt("--size", v, 1, INT64_MAX / 2, r.targets.size); },
     true},
    {"--psnr", nullptr,
     [](const std::string& v, EncodeRequest& r) {
         // Any finite number is stored, but WithOptions reads a psnr of 0 or less as no PSNR
         // target.
         if (!ParseNumber(v, r.targets.psnr)) return UsageError("--psnr expects decibels, not '" + v + "'");
         return Success();
     },
     true},
    {"--lossless", nullptr,
     [](const std::string&, EncodeRequest& r) {
         r.targets.lossless = true;
         return Success();
     },
     false, false},
    {"--bits", "-b",
     [](const std::string& v, EncodeRequest& r) {
         int64_t bits = 0;
         if (Status s = ParseInt("--bits", v, 1, ENCODER_MAX_PRECISION, bits); !s.Ok()) return s;
         r.bits = static_cast<int32_t>(bits);
         return Success();
     },
     false},
    {"--levels", nullptr, [](const std::string& v, EncodeRequest& r) { return ParseWhole("--levels", v, r.coding.levels); },
     true},
    {"--block", nullptr, [](const std::string& v, EncodeRequest& r) { return ParseBlock(v, r.coding); }, true},
    {"--precincts", nullptr, [](const std::string& v, EncodeRequest& r) { return ParsePrecincts(v, r.coding); }, true},
    {"--tile", nullptr,
     [](const std::string& v, EncodeRequest& r) {
         if (Status s = ParseSides("--tile", v, 'x', r.coding.tile_width, r.coding.tile_height); !s.Ok()) return s;
         // ParseSides lets zero through because origins need it, so tiles get their own lower
         // bound here.
         if (r.coding.tile_width < 1 || r.coding.tile_height < 1)
             return UsageError("--tile expects WxH of at least 1x1, not '" + v + "'");
         return Success();
     },
     true},
    {"--tile-origin", nullptr,
     [](const std::string& v, EncodeRequest& r) {
         return ParseSides("--tile-origin", v, ',', r.coding.tile_x0, r.coding.tile_y0);
     },
     true},
    {"--origin", nullptr,
     [](const std::string& v, EncodeRequest& r) { return ParseSides("--origin", v, ',', r.origin_x, r.origin_y); },
     true},
    {"--order", nullptr, [](const std::string& v, EncodeRequest& r) { return ParseOrder(v, r.coding); }, true},
    {"--styles", nullptr, [](const std::string& v, EncodeRequest& r) { return ParseStyles(v, r.coding); }, true},
    {"--guard-bits", nullptr,
     [](const std::string& v, EncodeRequest& r) { return ParseWhole("--guard-bits", v, r.coding.guard_bits); }, true},
    {"--format", "-f",
     [](const std::string& v, EncodeRequest& r) {
         // The accepted words are file extensions without the dot; OutputFormatFor puts the dot in
         // front and looks them up as such.
         if (v != "kvx" && v != "j2k" && v != "jp2") return UsageError("--format expects kvx, j2k or jp2, not '" + v + "'");
         r.format = v;
         return Success();
     },
     false},
};

// The tool's options for each field a refusal of the library names.
const struct {
    // Compared with the setting of an Outcome, so the spelling must match the library's. Where
    // several options are listed, Given later keeps just those the user typed.
    const char* setting;
    std::vector<std::string> options;
} SETTING_OPTIONS[] = {
    {"levels", {"--levels"}},
    {"block", {"--block"}},
    {"precincts", {"--precincts"}},
    {"tile", {"--tile"}},
    {"tile_origin", {"--tile", "--tile-origin", "--origin"}},
    {"image", {"--origin"}},
    {"progression", {"--order"}},
    {"styles", {"--styles"}},
    {"guard_bits", {"--guard-bits"}},
    {"precision", {"--bits"}},
    {"rates", {"--rate"}},
    {"bpp", {"--bpp"}},
    {"size", {"--size"}},
    {"psnr", {"--psnr"}},
    {"lossless", {"--lossless", "--irreversible"}},
    {"layers", {"--bpp"}},
    {"layer_bytes", {"--bpp"}},
    {"targets", {"--rate", "--bpp", "--size", "--psnr", "--lossless"}},
};

// The options given among names, as typed ("--tile 42x38 --origin 3948,4").
std::string Given(const EncodeRequest& request, const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& [name, value] : request.given) {
        // The space after the name matters: without it "--tile" would be found inside
        // "--tile-origin 0,0" and be left out. The output follows the order of request.given, not
        // that of names, and is empty when none of them was given.
        if (std::find(names.begin(), names.end(), name) == names.end() || text.find(name + " ") != std::string::npos)
            continue;
        if (!text.empty()) text += ' ';
        text += name + (value.empty() ? "" : " " + value);
    }
    return text;
}

// The options a refusal without a setting concerns, found by its words.
std::vector<std::string> OptionsByWords(const std::string& refusal)
{
    // Words are looked for as case-sensitive substrings, so "level" also matches "levels". Several
    // may match: a text with both "tile" and "origin" gives --tile, --tile-origin and --origin,
    // each once.
    static const struct {
        const char* word;
        std::vector<std::string> options;
    } concerns[] = {{"tile", {"--tile", "--tile-origin", "--origin"}},
                    {"origin", {"--origin", "--tile-origin"}},
                    {"code-block", {"--block", "--styles"}},
                    {"precinct", {"--precincts"}},
                    {"guard", {"--guard-bits"}},
                    {"bit-plane", {"--bits", "--guard-bits"}},
                    {"precision", {"--bits"}},
                    {"level", {"--levels"}},
                    {"progression", {"--order"}},
                    {"budget", {"--rate", "--bpp", "--size"}},
                    {"memory limit", {"--memory-limit"}},
                    {"layer", {"--bpp"}},
                    {"PSNR", {"--psnr"}}};
    std::vector<std::string> named;
    for (const auto& concern : concerns) {
        if (refusal.find(concern.word) == std::string::npos) continue;
        for (const std::string& option : concern.options) {
            if (std::find(named.begin(), named.end(), option) == named.end()) named.push_back(option);
        }
    }
    return named;
}

}  // namespace

const std::vector<OptionSpec>& EncodeOptionSpecs()
{
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<OptionSpec> specs = [] {
        std::vector<OptionSpec> all;
        for (const EncodeOption& option : ENCODE_OPTIONS) all.push_back({option.name, option.short_name, option.takes_value});
        for (const auto& flag : SETTING_FLAGS) all.push_back({flag.name, nullptr, false});
        // These two store nothing through the tables, so they are added by hand.
        // ParseEncodeRequest reads --quiet directly and passes over --output-dir.
        all.push_back({"--output-dir", "-o", true});
        all.push_back({"--quiet", "-q", false});
        return all;
    }();
    return specs;
}

// Expects long option names in parsed.options, since the loops compare nothing else; a name found
// in neither table is skipped without an error. When it fails, r is left partly filled.
Status ParseEncodeRequest(const ParsedArgs& parsed, EncodeRequest& r)
{
    // Starting from a fresh request matters because some options append to lists. The given
    // options are copied before any check, as WithOptions needs them to word a refusal.
    r = EncodeRequest{};
    r.given = parsed.options;
    r.quiet = parsed.Has("--quiet");
    for (const auto& [name, value] : parsed.options) {
        for (const EncodeOption& option : ENCODE_OPTIONS) {
            if (name != option.name) continue;
            if (Status s = option.take(value, r); !s.Ok()) return s;
            r.other_choices = r.other_choices || option.coding_choice;
        }
        for (const auto& flag : SETTING_FLAGS) {
            if (name != flag.name) continue;
            // Flags always count as coding choices, while table options say so themselves through
            // coding_choice.
            r.coding.*flag.field = flag.value;
            r.other_choices = true;
        }
    }
    // The ranges and how the options fit together are the library's to say.
    if (Outcome o = CheckEncodeSettings(r.coding); !o.Ok()) return UsageError(WithOptions(r, o));
    // Targets are checked against the coding settings, which have already passed their own check
    // at this point.
    if (Outcome o = CheckEncodeTargets(r.targets, r.coding); !o.Ok()) return UsageError(WithOptions(r, o));
    if (r.origin_x > (1 << 30) || r.origin_y > (1 << 30) || r.origin_x < 0 || r.origin_y < 0)
        return UsageError("--origin expects X,Y of 0 to 2^30, not '" + parsed.Value("--origin", "") + "'");
    return Success();
}

// For callers that have only the text of a refusal: the options come from its words alone, and the
// result is empty if none of those was given.
std::string OptionsConcerned(const EncodeRequest& request, const std::string& refusal)
{
    return Given(request, OptionsByWords(refusal));
}

// Joins a refusal to the options behind it. With a setting the result reads "--block 3x3: text";
// without one it is the reason's name, the text and the options in brackets. When the user gave
// none of the options concerned, a default may be named instead.
std::string WithOptions(const EncodeRequest& request, const Outcome& refusal)
{
    std::vector<std::string> names;
    for (const auto& entry : SETTING_OPTIONS) {
        // A setting missing from the table leaves names empty, and the refusal then usually
        // appears without an option.
        if (refusal.setting == entry.setting) names = entry.options;
    }
    if (refusal.setting.empty()) names = OptionsByWords(refusal.text);
    std::string options = Given(request, names);
    const bool budget_given = std::any_of(request.given.begin(), request.given.end(), [](const auto& option) {
        return option.first == "--rate" || option.first == "--bpp" || option.first == "--size";
    });
    // The default rate is blamed only if nothing else set the goal: no rate, bpp or size, no
    // positive PSNR and no lossless. The number is literal text here, so it must be kept equal to
    // the default in use.
    if (options.empty() && !budget_given && refusal.text.find("budget") != std::string::npos &&
        request.targets.psnr <= 0.0 && !request.targets.lossless)
        options = "the default --rate 75";
    // Too few guard bits, or too little memory, at the default: the option
    // that gives more.
    if (options.empty() && refusal.text.find("guard bits") != std::string::npos)
        options = "the default --guard-bits " + std::to_string(request.coding.guard_bits);
    if (options.empty() && refusal.text.find("memory limit") != std::string::npos) {
        const uint64_t limit = MemoryLimit(*CreateToolCodec());
        // Picks the largest unit that divides the limit evenly: 1610612736 bytes is no multiple of
        // 2^30 but is one of 2^20, so it prints as 1536M. In K, a remainder below 1024 bytes is
        // dropped.
        const char* unit = limit % (uint64_t{1} << 30) == 0 ? "G" : limit % (uint64_t{1} << 20) == 0 ? "M" : "K";
        const int shift = *unit == 'G' ? 30 : *unit == 'M' ? 20 : 10;
        options = "the default --memory-limit " + std::to_string(limit >> shift) + unit;
    }
    if (!refusal.setting.empty()) return (options.empty() ? "" : options + ": ") + refusal.text;
    // A budget's refusal says it in its words; any other names its reason.
    const std::string text = refusal.reason == Reason::BUDGET && refusal.text.rfind("nothing fits", 0) == 0
                                 ? refusal.text
                                 : std::string(ReasonName(refusal.reason)) + ": " + refusal.text;
    return options.empty() ? text : text + " (" + options + ")";
}

// The extension decides for ordinary files, and --format for streams and for names whose extension
// says nothing. "a.jp2" with jp2 passes, "a.jp2" with j2k is refused, and "a.out" passes only with
// --format. After the refusal for a contradiction, format has already been overwritten.
Status OutputFormatFor(const std::string& output, const std::string& format_option, OutputFormat& format)
{
    std::string ext = std::filesystem::path(output).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    // Leaves f untouched when the extension is unknown, so the result must be tested before f is
    // read.
    auto named = [](const std::string& e, OutputFormat& f) {
        if (e == ".kvx") f = OutputFormat::SCRAMBLED;
        else if (e == ".j2k" || e == ".j2c" || e == ".jpc") f = OutputFormat::CODESTREAM;
        else if (e == ".jp2") f = OutputFormat::JP2;
        else return false;
        return true;
    };
    // A FIFO or device named for a format (pipe.kvx) is written in it.
    OutputFormat by_name;
    // A pipe or device counts as a stream only when its extension names no format; one called
    // pipe.kvx is treated like an ordinary file name below.
    const bool stream = output == STANDARD_STREAM || (IsDeviceOrPipe(output) && !named(ext, by_name));
    // Standard output and -o DIR get the standard JP2 file unless --format says.
    if (stream || !format_option.empty()) {
        // The result is not tested, so format_option must be empty or one of the words named
        // knows, as the --format entry of the table ensures for its own value.
        named("." + (format_option.empty() ? std::string(DEFAULT_FORMAT) : format_option), format);
        // A name that says one format and --format another: neither wins.
        if (!stream && named(ext, by_name) && by_name != format)
            return UsageError("--format " + format_option + " contradicts the name " + output +
                              " (its extension picks the format; --format is for -o DIR and '-')");
        return Success();
    }
    if (!named(ext, format)) return UsageError("OUTPUT must end in .jp2, .j2k, .j2c, .jpc or .kvx: " + output);
    return Success();
}

}  // namespace korvax::tool
