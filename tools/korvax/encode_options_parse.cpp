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
    if (separator == 'x' && at == std::string::npos) at = text.find('X');
    if (at == std::string::npos) return false;
    auto number = [](const std::string& t, int64_t& v) {
        if (t.empty() || t.size() > 10) return false;
        v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        return true;
    };
    return number(text.substr(0, at), a) && number(text.substr(at + 1), b);
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The exponent of a power of two from low to high, or -1.
int32_t PowerOfTwo(int64_t value, int32_t low, int32_t high)
{
    for (int32_t e = low; e <= high; ++e) {
        if (value == (int64_t{1} << e)) return e;
    }
    return -1;
}

bool ParseNumber(const std::string& text, double& value)
{
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(value);
}

Status ParseBlock(const std::string& text, EncodeSettings& s)
{
    int64_t w = 0, h = 0;
    if (!ParsePair(text, 'x', w, h)) return UsageError("--block expects WxH, not '" + text + "'");
    s.block_width_exp = PowerOfTwo(w, 2, 10);
    s.block_height_exp = PowerOfTwo(h, 2, 10);
    if (s.block_width_exp < 0 || s.block_height_exp < 0 || w * h > 4096)
        return UsageError("--block takes powers of two from 4 to 1024 with W x H at most 4096, not '" + text + "'");
    return Success();
}

Status ParsePrecincts(const std::string& text, EncodeSettings& s)
{
    for (const std::string& part : Split(text, ',')) {
        int64_t w = 0, h = 0;
        PrecinctSize size;
        if (!ParsePair(part, 'x', w, h) || (size.width_exp = PowerOfTwo(w, 0, 15)) < 0 ||
            (size.height_exp = PowerOfTwo(h, 0, 15)) < 0)
            return UsageError("--precincts expects WxH[,WxH...] of powers of two up to 32768, not '" + text + "'");
        s.precincts.push_back(size);
    }
    return Success();
}

Status ParseStyles(const std::string& text, EncodeSettings& s)
{
    const struct {
        const char* name;
        int32_t flag;
    } styles[] = {{"bypass", CBLK_STYLE_BYPASS},          {"reset", CBLK_STYLE_RESET},
                  {"termall", CBLK_STYLE_TERMINATE_ALL},  {"vcausal", CBLK_STYLE_VERTICALLY_CAUSAL},
                  {"pterm", CBLK_STYLE_PREDICTABLE},      {"segsym", CBLK_STYLE_SEGMENTATION}};
    for (const std::string& name : Split(text, ',')) {
        int32_t flag = 0;
        for (const auto& style : styles) {
            if (name == style.name) flag = style.flag;
        }
        if (flag == 0)
            return UsageError("--styles takes bypass, reset, termall, vcausal, pterm, segsym, not '" + name + "'");
        if ((flag & SupportedBlockStyles()) == 0)
            return UsageError("--styles " + name + " is not encoded by this build");
        s.cblk_style |= flag;
    }
    return Success();
}

Status ParseOrder(const std::string& text, EncodeSettings& s)
{
    const char* const orders[] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    std::string upper = text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (int32_t i = 0; i < 5; ++i) {
        if (upper == orders[i]) {
            s.progression = i;
            return Success();
        }
    }
    return UsageError("--order takes LRCP, RLCP, RPCL, PCRL or CPRL, not '" + text + "'");
}

Status ParseRate(const ParsedArgs& parsed, EncodeRequest& r)
{
    int given = 0;
    for (const char* name : {"--rate", "--bpp", "--size", "--psnr", "--lossless"}) given += parsed.Has(name) ? 1 : 0;
    // --bpp with --lossless: the lossy layers, then one that restores the picture.
    if (parsed.Has("--bpp") && parsed.Has("--lossless")) {
        --given;
        if (parsed.Has("--irreversible"))
            return UsageError("a lossless last layer needs the reversible 5/3 wavelet: --irreversible excludes it");
    }
    // Every pass of the 9/7 is still lossy: a lossless request needs the 5/3.
    if (parsed.Has("--lossless") && !parsed.Has("--bpp") && parsed.Has("--irreversible"))
        return UsageError("--lossless needs the reversible 5/3 wavelet: --irreversible excludes it");
    if (given > 1)
        return UsageError("--rate, --bpp, --size, --psnr and --lossless exclude each other (but --bpp B[,B...] "
                          "--lossless adds a lossless last layer)");
    int64_t value = 0;
    if (parsed.Has("--rate")) {
        if (Status s = ParseInt("--rate", parsed.Value("--rate", ""), 1, INT32_MAX, value); !s.Ok()) return s;
        r.rate = static_cast<int32_t>(value);
    }
    r.lossless = parsed.Has("--lossless");
    if (parsed.Has("--bpp")) {
        const std::string text = parsed.Value("--bpp", "");
        for (const std::string& part : Split(text, ',')) {
            double b = 0.0;
            if (!ParseNumber(part, b) || b <= 0.0 || b > 1000.0 || (!r.bpp.empty() && b <= r.bpp.back()))
                return UsageError("--bpp expects increasing positive numbers B[,B...], not '" + text + "'");
            r.bpp.push_back(b);
        }
        if (r.bpp.size() > 100) return UsageError("--bpp takes at most 100 layers");
    }
    if (parsed.Has("--size")) {
        if (Status s = ParseInt("--size", parsed.Value("--size", ""), 64, INT32_MAX - 2, r.size); !s.Ok()) return s;
    }
    if (parsed.Has("--psnr")) {
        const std::string text = parsed.Value("--psnr", "");
        if (!ParseNumber(text, r.psnr) || r.psnr <= 0.0 || r.psnr > 200.0)
            return UsageError("--psnr expects decibels above 0, not '" + text + "'");
    }
    return Success();
}

}  // namespace

const std::vector<OptionSpec>& EncodeOptionSpecs()
{
    static const std::vector<OptionSpec> specs = {
        {"--rate", "-r", true},      {"--bpp", nullptr, true},          {"--size", nullptr, true},
        {"--psnr", nullptr, true},   {"--lossless", nullptr, false},    {"--bits", "-b", true},
        {"--irreversible", nullptr, false}, {"--levels", nullptr, true}, {"--block", nullptr, true},
        {"--precincts", nullptr, true}, {"--tile", nullptr, true},     {"--tile-origin", nullptr, true},
        {"--origin", nullptr, true}, {"--order", nullptr, true},        {"--sop", nullptr, false},
        {"--eph", nullptr, false},   {"--styles", nullptr, true},       {"--guard-bits", nullptr, true},
        {"--no-mct", nullptr, false}, {"--tlm", nullptr, false},        {"--plt", nullptr, false},
        {"--output-dir", "-o", true}, {"--format", "-f", true},         {"--quiet", "-q", false}};
    return specs;
}

Status ParseEncodeRequest(const ParsedArgs& parsed, EncodeRequest& r)
{
    r = EncodeRequest{};
    r.given = parsed.options;
    if (Status s = ParseRate(parsed, r); !s.Ok()) return s;
    r.quiet = parsed.Has("--quiet");
    // --threads and --memory-limit change how the encode runs, not the file.
    for (const auto& [name, value] : parsed.options) {
        if (name != "--rate" && name != "--lossless" && name != "--bits" && name != "--quiet" && name != "--threads" &&
            name != "--output-dir" && name != "--format" && name != "--help" && name != "--memory-limit")
            r.plain = false;
    }
    EncodeSettings& s = r.coding;
    int64_t value = 0, a = 0, b = 0;
    if (parsed.Has("--bits")) {
        if (Status st = ParseInt("--bits", parsed.Value("--bits", ""), 1, 16, value); !st.Ok()) return st;
        r.bits = static_cast<int32_t>(value);
    }
    s.irreversible = parsed.Has("--irreversible");
    if (parsed.Has("--levels")) {
        if (Status st = ParseInt("--levels", parsed.Value("--levels", ""), 0, 32, value); !st.Ok()) return st;
        s.levels = static_cast<int32_t>(value);
    }
    if (parsed.Has("--block")) {
        if (Status st = ParseBlock(parsed.Value("--block", ""), s); !st.Ok()) return st;
    }
    if (parsed.Has("--precincts")) {
        if (Status st = ParsePrecincts(parsed.Value("--precincts", ""), s); !st.Ok()) return st;
    }
    if (parsed.Has("--tile")) {
        const std::string text = parsed.Value("--tile", "");
        if (!ParsePair(text, 'x', a, b) || a < 1 || b < 1 || a > INT32_MAX || b > INT32_MAX)
            return UsageError("--tile expects WxH, not '" + text + "'");
        s.tile_width = static_cast<int32_t>(a);
        s.tile_height = static_cast<int32_t>(b);
    }
    for (const char* name : {"--tile-origin", "--origin"}) {
        if (!parsed.Has(name)) continue;
        const std::string text = parsed.Value(name, "");
        if (!ParsePair(text, ',', a, b) || a > (1 << 30) || b > (1 << 30))
            return UsageError(std::string(name) + " expects X,Y, not '" + text + "'");
        if (std::string(name) == "--origin") {
            r.origin_x = static_cast<int32_t>(a);
            r.origin_y = static_cast<int32_t>(b);
        } else {
            s.tile_x0 = static_cast<int32_t>(a);
            s.tile_y0 = static_cast<int32_t>(b);
        }
    }
    if (parsed.Has("--order")) {
        if (Status st = ParseOrder(parsed.Value("--order", ""), s); !st.Ok()) return st;
    }
    if (parsed.Has("--styles")) {
        if (Status st = ParseStyles(parsed.Value("--styles", ""), s); !st.Ok()) return st;
    }
    if (parsed.Has("--guard-bits")) {
        if (Status st = ParseInt("--guard-bits", parsed.Value("--guard-bits", ""), 0, 7, value); !st.Ok()) return st;
        s.guard_bits = static_cast<int32_t>(value);
    }
    s.use_mct = !parsed.Has("--no-mct");
    s.sop = parsed.Has("--sop");
    s.eph = parsed.Has("--eph");
    s.tlm = parsed.Has("--tlm");
    s.plt = parsed.Has("--plt");
    if (parsed.Has("--format")) {
        r.format = parsed.Value("--format", "");
        if (r.format != "kvx" && r.format != "j2k" && r.format != "jp2")
            return UsageError("--format expects kvx, j2k or jp2, not '" + r.format + "'");
    }
    return Success();
}

std::string OptionsConcerned(const EncodeRequest& request, const std::string& refusal)
{
    // The encoder's words for what each option sets.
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
    std::string text;
    for (const auto& [name, value] : request.given) {
        if (std::find(named.begin(), named.end(), name) == named.end() || text.find(name + " ") != std::string::npos)
            continue;
        if (!text.empty()) text += ' ';
        text += name + (value.empty() ? "" : " " + value);
    }
    const bool budget_given = std::any_of(request.given.begin(), request.given.end(), [](const auto& option) {
        return option.first == "--rate" || option.first == "--bpp" || option.first == "--size";
    });
    if (text.empty() && !budget_given && refusal.find("budget") != std::string::npos &&
        request.psnr <= 0.0 && !request.lossless)
        text = "the default --rate " + std::to_string(request.rate);
    // Too few guard bits, or too little memory, at the default: the option
    // that gives more.
    if (text.empty() && refusal.find("guard bits") != std::string::npos)
        text = "the default --guard-bits " + std::to_string(request.coding.guard_bits);
    if (text.empty() && refusal.find("memory limit") != std::string::npos) {
        const uint64_t limit = MemoryLimit(*CreateToolCodec());
        const char* unit = limit % (uint64_t{1} << 30) == 0 ? "G" : limit % (uint64_t{1} << 20) == 0 ? "M" : "K";
        const int shift = *unit == 'G' ? 30 : *unit == 'M' ? 20 : 10;
        text = "the default --memory-limit " + std::to_string(limit >> shift) + unit;
    }
    return text;
}

Status OutputFormatFor(const std::string& output, const std::string& format_option, OutputFormat& format)
{
    std::string ext = std::filesystem::path(output).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto named = [](const std::string& e, OutputFormat& f) {
        if (e == ".kvx") f = OutputFormat::SCRAMBLED;
        else if (e == ".j2k" || e == ".j2c" || e == ".jpc") f = OutputFormat::CODESTREAM;
        else if (e == ".jp2") f = OutputFormat::JP2;
        else return false;
        return true;
    };
    // A FIFO or device named for a format (pipe.kvx) is written in it.
    OutputFormat by_name;
    const bool stream = output == STANDARD_STREAM || (IsDeviceOrPipe(output) && !named(ext, by_name));
    // Standard output and -o DIR get the standard JP2 file unless --format says.
    if (stream || !format_option.empty()) {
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
