// The arguments of a subcommand, and the codec contexts the subcommands make
// with the threads --threads asked for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvax/decode.h"
#include "reports.h"

namespace korvax::tool {

using korvax::CodecHandle;

// The arguments of a subcommand: options with values (--rate 75 or
// --rate=75), flags (--json), and the rest in order. "--" ends the options.
struct OptionSpec {
    const char* name;  // "--rate"
    const char* short_name;  // "-r", or nullptr
    bool takes_value;
};
struct ParsedArgs {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for flags)

    bool Has(const std::string& name) const;
    // The last value given for the option, or fallback.
    std::string Value(const std::string& name, const std::string& fallback) const;
};
// --help, -h, --quiet and -q are always known flags (-q also silences Say),
// --threads N (1 to 64) the threads of every codec CreateToolCodec makes,
// and --memory-limit BYTES (1M to 1024G, K, M or G binary multiples) its
// memory limit.
Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed);
// A decimal integer within [low, high], or a usage error naming the option.
Status ParseInt(const std::string& option, const std::string& text, int64_t low, int64_t high, int64_t& value);
// A codec with the threads --threads and the memory limit --memory-limit
// asked for.
CodecHandle CreateToolCodec();
// Whether --memory-limit was given: the paths through the C interface,
// whose library-wide codec keeps its default limit, are then left for the
// C++ interface's.
bool MemoryLimitAsked();

// The threads of the codecs this thread's CreateToolCodec makes from now on
// (0: --threads): a batch gives each of its contexts its share.
void SetContextThreads(int32_t threads);

}  // namespace korvax::tool
