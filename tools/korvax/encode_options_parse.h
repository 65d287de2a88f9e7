// The encode subcommand's options, parsed into what it asks of the encoder.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "korvax/decode.h"
#include "korvax/encode.h"

namespace korvax::tool {

struct EncodeRequest {
    EncodeSettings coding;
    // Rate: at most one of rate (the default), bpp, size, psnr, lossless.
    int32_t rate = 75;
    std::vector<double> bpp;
    int64_t size = 0;
    double psnr = 0.0;
    bool lossless = false;
    int32_t bits = 0;  // 0: the input's precision
    int32_t origin_x = 0, origin_y = 0;
    std::string format;  // kvx, j2k, jp2, or "" for the output's extension
    bool quiet = false;
    // No option beyond --rate, --lossless and --bits (and -q, -o): a .kvx of
    // an accepted frame then goes through the C interface.
    bool plain = true;
    // The options as given, for naming them in the encoder's refusals.
    std::vector<std::pair<std::string, std::string>> given;
};

const std::vector<OptionSpec>& EncodeOptionSpecs();
Status ParseEncodeRequest(const ParsedArgs& parsed, EncodeRequest& request);
// The options given that a refusal of the encoder concerns, as typed
// ("--tile 42x38 --origin 3948,4"), found by the refusal's words; the budget
// of the default rate is "the default --rate 75". "" when none was given.
std::string OptionsConcerned(const EncodeRequest& request, const std::string& refusal);

// The format of standard output and of -o DIR without --format: the
// standard JP2 file (.kvx, which only this system reads, when asked for).
constexpr const char* DEFAULT_FORMAT = "jp2";

// The container the output's name (or, for "-" and -o DIR, the --format)
// asks for; a usage error for any other extension.
Status OutputFormatFor(const std::string& output, const std::string& format_option, OutputFormat& format);

}  // namespace korvax::tool
