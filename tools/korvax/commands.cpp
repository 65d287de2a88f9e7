// The command line's entry: subcommand dispatch, --help and --version.
#include "commands.h"

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "korvax.h"

namespace korvax::tool {
namespace {

constexpr char TOOL_HELP[] =
    "usage: korvax COMMAND [ARGS]\n"
    "\n"
    "Encode, decode and inspect JPEG 2000 (ISO/IEC 15444-1) files.\n"
    "\n"
    "commands:\n"
    "  encode INPUT OUTPUT   PNG or PNM frame to a scrambled .kvx file\n"
    "  decode INPUT OUTPUT   .kvx, .j2k/.j2c or .jp2 file to PNG, PPM/PGM or PGX\n"
    "  info INPUT            the codestream's structure (--json for scripts)\n"
    "  export INPUT OUTPUT   the plain codestream of a .kvx file, for other tools\n"
    "  import INPUT OUTPUT   a plain codestream or JP2 file as a .kvx file\n"
    "  demo [DIR]            encode and decode a built-in frame at four rates\n"
    "  convert SRC... -o DIR many pictures to JP2 on a Dask scheduler (Python)\n"
    "\n"
    "options:\n"
    "  -h, --help            this text; `korvax COMMAND --help` for a command\n"
    "  -V, --version         the library's version (anywhere on the line)\n"
    "  -q, --quiet           no summary lines (every command)\n"
    "  --threads N           code on N threads (1 to 64; every command; default:\n"
    "                        KORVAX_THREADS, else one per hardware thread up to 16)\n"
    "  --memory-limit BYTES  the most memory a decode or encode may take for its\n"
    "                        planes, tile structures and coded data (1M to 1024G,\n"
    "                        with K, M or G; every command; default 2G): beyond\n"
    "                        it the codec refuses the file with the figures\n"
    "  help [COMMAND]        this text, or the command's\n"
    "\n"
    "Exit status: 0 done, 1 wrong arguments, 2 a file cannot be read or\n"
    "written or is of no known kind, 3 the codec refused or failed.\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};
constexpr Command COMMANDS[] = {{"encode", RunEncode}, {"decode", RunDecode}, {"info", RunInfo},
                                {"export", RunExport}, {"import", RunImport}, {"demo", RunDemo},
                                {"convert", RunConvert}};

}  // namespace

int HelpIfAsked(const ParsedArgs& parsed, const char* help)
{
    if (!parsed.Has("--help")) return -1;
    std::fputs(help, stdout);
    return 0;
}

int UsageFailure(const std::string& message, const char* help)
{
    Report(UsageError(message));
    // The usage line is the help text's first line.
    const char* end = std::strchr(help, '\n');
    std::fprintf(stderr, "%.*s\n", static_cast<int>(end != nullptr ? end - help : std::strlen(help)), help);
    return EXIT_USAGE;
}

int RunTool(const std::vector<std::string>& args)
{
    if (args.empty()) {
        std::fputs(TOOL_HELP, stderr);
        return EXIT_USAGE;
    }
    // --version answers wherever it stands (before a "--").
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-V" || arg == "--version") {
            std::printf("%s\n", KORVAX_GETVERSION());
            return 0;
        }
    }
    const std::string& first = args[0];
    if (first == "help" && args.size() >= 2) {
        for (const Command& command : COMMANDS) {
            if (args[1] == command.name) return command.run({"--help"});
        }
        Report(UsageError("unknown command '" + args[1] + "' (try korvax --help)"));
        return EXIT_USAGE;
    }
    if (first == "-h" || first == "--help" || first == "help") {
        std::fputs(TOOL_HELP, stdout);
        return 0;
    }
    for (const Command& command : COMMANDS) {
        if (first == command.name) return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    Report(UsageError("unknown command '" + first + "' (try korvax --help)"));
    return EXIT_USAGE;
}

}  // namespace korvax::tool
