// korvax convert: many pictures to JP2 files on a Dask scheduler. Dask lives
// in Python, so the tool hands the work to the Python module
// (korvax._convert_cli over korvax.dask.convert), only where Python, korvax
// and Dask are installed. The interpreter is started with an argument
// vector, never through a shell: the tool's arguments follow the module's
// name unchanged, where Python hands them to the module, so no file name or
// option can change what program runs.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace korvax::tool {

const char* const CONVERT_HELP =
    "usage: korvax convert SRC... -o DIR [--scheduler ADDRESS] [options]\n"
    "\n"
    "Converts PNG, TIFF, JPEG, PNM and PGX files (a folder or a glob also\n"
    "names them) to JP2 files in DIR, with their bits, ICC profile,\n"
    "resolution, XMP and dates, on a Dask scheduler: threads here, or the\n"
    "cluster whose scheduler is at ADDRESS (tcp://HOST:PORT; its workers\n"
    "must see the same paths). Files whose valid JP2 file is in DIR already\n"
    "are skipped, so a stopped run can be started again; nothing half-written\n"
    "is left; one file's failure does not stop the others. Prints progress\n"
    "on a terminal and a table of the results (bytes, PSNR, error).\n"
    "Needs Python 3 with korvax and Dask (and distributed for --scheduler):\n"
    "KORVAX_PYTHON names the interpreter, else /usr/bin/python3, else python3.\n"
    "\n"
    "  -o, --output DIR       the folder of the JP2 files\n"
    "  --scheduler ADDRESS    a Dask scheduler's address\n"
    "  --lossless             every coding pass (the default)\n"
    "  --bpp B[,B...]         bits per pixel, one value per layer\n"
    "  -r, --rate N           the rate of `korvax encode`\n"
    "  --psnr DB              the smallest file whose decode reaches DB\n"
    "  --irreversible         the 9/7 wavelet\n"
    "  --levels N, --layers N, --tile WxH, --order ORDER   as for encode\n"
    "  --overwrite            convert files whose JP2 file is there again\n"
    "  -q, --quiet            no progress and no table\n"
    "\n"
    "Exit status: 0 every file converted or skipped, 1 wrong arguments,\n"
    "2 no file to convert or no Python with Dask, 3 a file failed.\n";

namespace {

constexpr const char* PYTHON_MODULE = "korvax._convert_cli";
constexpr const char* DEBIAN_PYTHON = "/usr/bin/python3";

std::string Interpreter()
{
    const char* chosen = std::getenv("KORVAX_PYTHON");
    if (chosen != nullptr && *chosen != '\0') return chosen;
    std::error_code error;
    if (std::filesystem::exists(DEBIAN_PYTHON, error)) return DEBIAN_PYTHON;
    return "python3";
}

}  // namespace

int RunConvert(const std::vector<std::string>& args)
{
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") {
            std::fputs(CONVERT_HELP, stdout);
            return 0;
        }
    }
    if (args.empty()) return UsageFailure("convert needs files and -o DIR", CONVERT_HELP);
#if defined(_WIN32)
    return Report(FileError("", "convert runs Python with Dask, which this build does not start"));
#else
    const std::string interpreter = Interpreter();
    std::vector<std::string> words = {interpreter, "-m", PYTHON_MODULE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = 0;
    // posix_spawnp searches PATH only for a name without a slash (python3).
    const int failed = posix_spawnp(&child, interpreter.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed != 0)
        return Report(FileError(interpreter, std::string("cannot run it for convert: ") + std::strerror(failed)));
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return Report(FileError(interpreter, std::strerror(errno)));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Report(CodingError(interpreter, "ended by signal " + std::to_string(WTERMSIG(status))));
#endif
}

}  // namespace korvax::tool
