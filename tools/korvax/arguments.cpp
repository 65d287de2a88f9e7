// Option parsing, and the tool's codec contexts.
#include "arguments.h"

namespace korvax::tool {
namespace {

// --threads of any subcommand (0: the library's default).
int32_t threads = 0;
// The inclusive upper bound given to ParseInt, with 1 as the lower one. Typing 0 is therefore
// refused, and 0 in threads can only mean that the option was not given.
constexpr int64_t MAX_THREADS_OPTION = 64;
constexpr OptionSpec THREADS_SPEC{"--threads", nullptr, true};
// --memory-limit of any subcommand (0: the library's default).
uint64_t memory_limit = 0;
// Like THREADS_SPEC, a single object that ParseArgs recognises by its address, so a subcommand
// need not list it among its own specs.
constexpr OptionSpec MEMORY_LIMIT_SPEC{"--memory-limit", nullptr, true};
// From 1 MiB (less holds no useful image) to 1 TiB.
constexpr uint64_t MIN_MEMORY_LIMIT = uint64_t{1} << 20;
constexpr uint64_t MAX_MEMORY_LIMIT = uint64_t{1} << 40;

// BYTES with an optional binary suffix K, M or G (256M, 1G, 3000000).
Status ParseMemoryLimit(const std::string& text, uint64_t& bytes)
{
    // Built before any check so that each refusal returns the same text. The caller's bytes is
    // assigned only on success.
    const Status bad = UsageError("--memory-limit expects bytes from 1M to 1024G (a number with K, M or G), not '" +
                                  text + "'");
    uint64_t unit = 1;
    std::string digits = text;
    if (!digits.empty()) {
        const char last = digits.back();
        if (last == 'K' || last == 'k') unit = uint64_t{1} << 10;
        if (last == 'M' || last == 'm') unit = uint64_t{1} << 20;
        if (last == 'G' || last == 'g') unit = uint64_t{1} << 30;
        // Only one suffix letter is taken off: "256M" leaves "256", while "1MB" ends in no known
        // suffix, keeps unit 1 and fails on its 'M' in the digit loop.
        if (unit > 1) digits.pop_back();
    }
    // Thirteen digits are enough for 1 TiB written in plain bytes (1099511627776) and far too few
    // to overflow value. A suffix on its own leaves nothing and is refused here.
    if (digits.empty() || digits.size() > 13) return bad;
    uint64_t value = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return bad;
        value = value * 10 + static_cast<uint64_t>(ch - '0');
    }
    // Dividing the maximum first keeps value * unit from overflowing: with G the quotient is 1024,
    // so 1024G passes and 1025G stops before the product. 512K is 524288 bytes, below the minimum.
    if (value > MAX_MEMORY_LIMIT / unit || value * unit < MIN_MEMORY_LIMIT) return bad;
    bytes = value * unit;
    return Success();
}

// The threads of the codecs a batch context makes (0: --threads).
thread_local int32_t context_threads = 0;

}  // namespace

bool ParsedArgs::Has(const std::string& name) const
{
    for (const auto& [option, value] : options) {
        if (option == name) return true;
    }
    return false;
}

// The loop runs to the end instead of stopping at a match, which lets a later option override an
// earlier one. A flag that was given yields "", not the fallback.
std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const
{
    std::string result = fallback;
    for (const auto& [option, value] : options) {
        if (option == name) result = value;
    }
    return result;
}

Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed)
{
    parsed = {};
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are too short to be options and count as positional.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.options.emplace_back("--help", "");
            continue;
        }
        if (arg == "--quiet" || arg == "-q") {
            parsed.options.emplace_back("--quiet", "");
            SetQuiet(true);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_inline_value = false;
        // Only the double-dash form splits, at the first '=': "--rate=75" becomes "--rate" and
        // "75", while "-r=75" stays whole and is looked up under that name.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_inline_value = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs) {
            if (name == s.name || (s.short_name != nullptr && name == s.short_name)) spec = &s;
        }
        // Assigned after the search, so the shared spec wins over a subcommand's spec of the same
        // name and the address comparisons below hold.
        if (name == "--threads") spec = &THREADS_SPEC;
        if (name == "--memory-limit") spec = &MEMORY_LIMIT_SPEC;
        if (spec == nullptr) return UsageError("unknown option " + name);
        if (spec->takes_value && !has_inline_value) {
            if (i + 1 >= args.size()) return UsageError(std::string("option ") + spec->name + " needs a value");
            value = args[++i];
        } else if (!spec->takes_value && has_inline_value) {
            return UsageError(std::string("option ") + spec->name + " takes no value");
        }
        if (spec == &THREADS_SPEC) {
            int64_t count = 0;
            if (Status status = ParseInt("--threads", value, 1, MAX_THREADS_OPTION, count); !status.Ok()) return status;
            threads = static_cast<int32_t>(count);
        }
        if (spec == &MEMORY_LIMIT_SPEC) {
            if (Status status = ParseMemoryLimit(value, memory_limit); !status.Ok()) return status;
        }
        parsed.options.emplace_back(spec->name, value);
    }
    return Success();
}

CodecHandle CreateToolCodec()
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, context_threads > 0 ? context_threads : threads);
    // Zero is never passed on, which leaves the codec's own default in place.
    if (memory_limit > 0) SetMemoryLimit(*codec, memory_limit);
    return codec;
}

bool MemoryLimitAsked() { return memory_limit > 0; }

Status ParseInt(const std::string& option, const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    Status bad = UsageError(option + " expects a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not '" + text + "'");
    // Twelve characters, sign included, cannot overflow the 64-bit sum, so the range check below
    // sees the true value.
    if (text.empty() || text.size() > 12) return bad;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return bad;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return bad;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < low || v > high) return bad;
    value = v;
    return Success();
}

void SetContextThreads(int32_t count) { context_threads = count; }

}  // namespace korvax::tool
