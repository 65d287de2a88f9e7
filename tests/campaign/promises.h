// One case run against what a user is promised: the tool's encode, then the
// file checked by its decodes (lossless is exact, a budget is met from
// below, --psnr reaches its target or is refused, lossy quality stays above
// a floor for its rate, crops and thread counts decode alike, the tool and
// the C++ interface agree, a refusal names the option), under a watchdog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "case.h"
#include "picture.h"

namespace korvax::campaign {

struct Environment {
    std::string tool;  // the korvax program
    std::string work;  // a folder for the cases' files
    std::vector<Photo> photos;
    double watchdog_scale = 1.0;  // sanitizer builds run slower
};

enum class Verdict { PASS, REFUSED, FAIL };

struct Outcome {
    Verdict verdict = Verdict::PASS;
    std::string check;  // the promise broken ("lossless", "budget", ...), or the refusal's option
    std::string detail;  // what was seen
    std::string command;  // the tool's encode command line
    double quality_margin = 0.0;  // lossy: PSNR above the floor, in dB
    bool has_margin = false;
    double psnr = 0.0;  // lossy: of the whole decode
    int64_t file_bytes = 0;
};

// Runs the case in folder (which it fills with the input and output files).
Outcome RunCase(const Case& c, const Environment& env, const std::string& folder);

// The lowest PSNR (dB) a lossy file of the case may decode to, from the
// source's own spread and the bits per sample that the file's bytes give.
double QualityFloor(const Case& c, const Picture& coded, int64_t file_bytes);

}  // namespace korvax::campaign
