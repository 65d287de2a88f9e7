// Several inputs of one subcommand: their outputs in a folder, and their
// conversions spread over several codec contexts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reports.h"

namespace korvax::tool {

// Where a batch writes the output for input: dir/<input's stem><extension>.
std::string OutputPathIn(const std::string& dir, const std::string& input, const std::string& extension);
// Runs convert(input, output) for every input with its output in dir
// (created when missing), a progress line on a terminal, each failure
// reported; the exit code of the first failure (a partial picture's,
// EXIT_PARTIAL, only when no file failed), or 0.
int RunBatch(const std::vector<std::string>& inputs, const std::string& dir, const std::string& extension,
             const std::function<Status(const std::string&, const std::string&)>& convert);
// convert(inputs[i], outputs[i]) for every i, each failure reported, on
// several codec contexts at once when the tool has threads for more than one
// (min(files, threads) contexts, each with its share of the threads). The
// messages and reports of every file come out in input order, as from one
// context; convert must be safe to run in several threads at once.
std::vector<Status> ConvertSpread(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                  const std::function<Status(const std::string&, const std::string&)>& convert);
}  // namespace korvax::tool
