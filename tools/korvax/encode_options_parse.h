// The encode subcommand's options, parsed into what it asks of the encoder:
// the syntax of each option here, their ranges and how they fit together in
// the library (CheckEncodeSettings, CheckEncodeTargets), whose refusals the
// tool words with the options they concern.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "korvax/decode.h"
#include "korvax/encode.h"

namespace korvax::tool {

struct EncodeRequest {
    EncodeSettings coding;
    EncodeTargets targets;  // none: the default rate 75
    int32_t bits = 0;  // 0: the input's precision
    int32_t origin_x = 0, origin_y = 0;
    std::string format;  // kvx, j2k, jp2, or "" for the output's extension
    bool quiet = false;
    // An option beyond --rate, --lossless and --bits (and -q, -o, --format,
    // --threads, --memory-limit): a coding choice of the user's, so that a
    // .kvx of a camera frame does not go through the C interface.
    bool other_choices = false;
    // The options as given, for naming them in the encoder's refusals.
    std::vector<std::pair<std::string, std::string>> given;
};

const std::vector<OptionSpec>& EncodeOptionSpecs();
Status ParseEncodeRequest(const ParsedArgs& parsed, EncodeRequest& request);
// A refusal of the library in the tool's words: the options it concerns as
// typed, then the library's text ("--levels 33: levels 0 to 32"). The
// options come from the refusal's setting where it names one, else from its
// words ("--tile 42x38 --origin 3948,4"); the budget of the default rate is
// "the default --rate 75".
std::string WithOptions(const EncodeRequest& request, const Outcome& refusal);
// The options given that a refusal's words concern, as typed; "" when none
// was given.
std::string OptionsConcerned(const EncodeRequest& request, const std::string& refusal);

// The format of standard output and of -o DIR without --format: the
// standard JP2 file (.kvx, which only this system reads, when asked for).
constexpr const char* DEFAULT_FORMAT = "jp2";

// The container the output's name (or, for "-" and -o DIR, the --format)
// asks for; a usage error for any other extension.
Status OutputFormatFor(const std::string& output, const std::string& format_option, OutputFormat& format);

}  // namespace korvax::tool
