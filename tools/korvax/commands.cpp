// The command line's entry: subcommand dispatch, --help and --version.
#include "commands.h"

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "korvax.h"

namespace korvax::tool {
namespace {

constexpr char TOOL_HELP[] =
    "usage: korvax [-q] [--threads N] [--memory-limit BYTES] COMMAND [ARGS]\n"
    "\n"
    "Encode, decode and inspect JPEG 2000 (ISO/IEC 15444-1) files.\n"
    "\n"
    "commands:\n"
    "  encode INPUT OUTPUT   a PNG, PGM/PPM or PGX picture to a .jp2, .j2k or .kvx file\n"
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
    "  -q, --quiet           no summary lines and no progress (every command;\n"
    "                        before or after its name, as the two below)\n"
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
// Both dispatch and `help COMMAND` search this table, so a new entry is reachable in both ways;
// TOOL_HELP names the commands in its own text and has to be extended separately.
constexpr Command COMMANDS[] = {{"encode", RunEncode}, {"decode", RunDecode}, {"info", RunInfo},
                                {"export", RunExport}, {"import", RunImport}, {"demo", RunDemo},
                                {"convert", RunConvert}};

}  // namespace

int HelpIfAsked(const ParsedArgs& parsed, const char* help)
{
    // Zero is already the exit code of help that was shown, so "not asked" needs a value of its
    // own; callers return at once on a result of 0 or more.
    if (!parsed.Has("--help")) return -1;
    std::fputs(help, stdout);
    return 0;
}

int UsageFailure(const std::string& message, const char* help)
{
    Report(UsageError(message));
    // The usage line is the help text's first line.
    const char* end = std::strchr(help, '\n');
    // The precision limits the output to the bytes before the newline, and printf takes it as an
    // int, hence the cast. A help text without a newline is printed whole.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(end != nullptr ? end - help : std::strlen(help)), help);
    return EXIT_USAGE;
}

int RunTool(const std::vector<std::string>& args)
{
    // A bare call is a usage error, so the help goes to stderr with a failing code; help that was
    // asked for goes to stdout with 0.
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
    // The options of every command may also come before its name
    // (korvax -q --threads 2 decode ...): they are handed to the command.
    std::vector<std::string> leading;
    size_t at = 0;
    while (at < args.size()) {
        const std::string& arg = args[at];
        if (arg == "-q" || arg == "--quiet" || arg.rfind("--threads=", 0) == 0 || arg.rfind("--memory-limit=", 0) == 0) {
            leading.push_back(arg);
            ++at;
        } else if ((arg == "--threads" || arg == "--memory-limit") && at + 1 < args.size()) {
            // Option and value are passed on as two words, and the value is left for the command
            // to judge. With --threads 2 decode a b, at goes from 0 to 2 and the scan stops on
            // decode.
            leading.insert(leading.end(), {arg, args[at + 1]});
            at += 2;
        } else {
            // A --threads or --memory-limit that is the last word has no value, so it ends the
            // scan here too and is then reported as an unknown command.
            break;
        }
    }
    if (at == args.size()) {
        Report(UsageError(leading.empty() ? "no command (try korvax --help)"
                                          : "no command after " + leading.back() + " (try korvax --help)"));
        return EXIT_USAGE;
    }
    const std::string& first = args[at];
    // at is below args.size() here, so the range is valid, and empty when the command is the last
    // word. For -q decode a b, rest is first a, b and then -q, a, b.
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    rest.insert(rest.begin(), leading.begin(), leading.end());
    // rest starts with the leading options, so only a greater size shows that a word follows help.
    // For -q help decode, leading holds one word and the topic is rest[1].
    if (first == "help" && rest.size() > leading.size()) {
        const std::string& topic = rest[leading.size()];
        for (const Command& command : COMMANDS) {
            // The command gets --help alone: leading options and any words after the topic are
            // dropped.
            if (topic == command.name) return command.run({"--help"});
        }
        Report(UsageError("unknown command '" + topic + "' (try korvax --help)"));
        return EXIT_USAGE;
    }
    if (first == "-h" || first == "--help" || first == "help") {
        std::fputs(TOOL_HELP, stdout);
        return 0;
    }
    for (const Command& command : COMMANDS) {
        if (first == command.name) return command.run(rest);
    }
    Report(UsageError("unknown command '" + first + "' (try korvax --help)"));
    return EXIT_USAGE;
}

}  // namespace korvax::tool
