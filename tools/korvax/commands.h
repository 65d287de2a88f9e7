// The subcommands of the tool. Each takes the arguments after its name and
// returns the process's exit code (0, or one of cli.h's).
#pragma once

#include <string>
#include <vector>

#include "cli.h"

namespace korvax::tool {

int RunTool(const std::vector<std::string>& args);

int RunEncode(const std::vector<std::string>& args);
int RunDecode(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunExport(const std::vector<std::string>& args);
int RunImport(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunConvert(const std::vector<std::string>& args);

// The --help text of each subcommand.
extern const char* const ENCODE_HELP;
extern const char* const DECODE_HELP;
extern const char* const INFO_HELP;
extern const char* const EXPORT_HELP;
extern const char* const IMPORT_HELP;
extern const char* const DEMO_HELP;
extern const char* const CONVERT_HELP;

// Prints help on stdout and returns 0 when the parsed arguments ask for it;
// -1 otherwise.
int HelpIfAsked(const ParsedArgs& parsed, const char* help);
// Prints "korvax: MESSAGE" and the subcommand's usage line; returns EXIT_USAGE.
int UsageFailure(const std::string& message, const char* help);

}  // namespace korvax::tool
