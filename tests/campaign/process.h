// Running the tool as a program under a watchdog: its exit, its output, and
// whether it outlived its bound (then it is killed and reported as a hang).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::campaign {

struct ProcessResult {
    int exit_code = -1;  // the exit status, or -1 after a signal or the watchdog
    int signal = 0;  // the signal that ended it (SIGKILL of the watchdog included)
    bool timed_out = false;
    double seconds = 0.0;
    std::string out, err;  // stdout and stderr, cut at 64 KiB each
};

// Runs program with args; stdout and stderr go to files in folder. The
// watchdog kills it after bound_seconds.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                         double bound_seconds);

}  // namespace korvax::campaign
