// What every subcommand shares: exit codes, the one-line error reports,
// option parsing and whole-file input and output.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "api/codec.h"

namespace korvax::tool {

using korvax::CodecHandle;

// Exit codes of the tool.
constexpr int EXIT_USAGE = 1;  // wrong arguments
constexpr int EXIT_FILE = 2;  // a file cannot be opened, read or written, or is of no known kind
constexpr int EXIT_CODING = 3;  // the codec refused the image or failed on it
// A damaged or cut-short file decoded from what it holds: the picture was
// written, with a warning that says what was missing (not with --strict).
constexpr int EXIT_PARTIAL = 4;

// The outcome of one step: exit code 0 for success, otherwise the file it
// concerns and what went wrong, printed as one line.
struct Status {
    int exit_code = 0;
    std::string file;
    std::string message;

    bool Ok() const { return exit_code == 0; }
};

inline Status Success() { return {}; }
inline Status FileError(const std::string& file, const std::string& message) { return {EXIT_FILE, file, message}; }
inline Status CodingError(const std::string& file, const std::string& message) { return {EXIT_CODING, file, message}; }
inline Status UsageError(const std::string& message) { return {EXIT_USAGE, "", message}; }
// The picture written from part of the file: "partial picture: WHAT WAS MISSING".
inline Status PartialDecode(const std::string& file, const std::string& missing)
{
    return {EXIT_PARTIAL, file, "warning: partial picture: " + missing};
}

// "korvax: FILE: MESSAGE" (or "korvax: MESSAGE") on stderr; returns the exit code.
int Report(const Status& status);
// "korvax: FILE: warning: MESSAGE" on stderr.
void Warn(const std::string& file, const std::string& message);
// One line of the command's output on stdout (after erasing a progress
// line); nothing once -q was given.
void Say(const std::string& line);
void SetQuiet(bool on);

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
// and --threads N (1 to 64) the threads of every codec CreateToolCodec makes.
Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed);
// A decimal integer within [low, high], or a usage error naming the option.
Status ParseInt(const std::string& option, const std::string& text, int64_t low, int64_t high, int64_t& value);
// A codec with the threads --threads asked for.
CodecHandle CreateToolCodec();

// The name that stands for standard input or output.
inline const std::string STANDARD_STREAM = "-";

// The whole file (standard input for "-"), refused above max_bytes.
Status ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, int64_t max_bytes);
// Writes bytes to what path names: standard output for "-"; a FIFO or
// device directly; a regular file (or a new one) through a temporary file
// beside it renamed over it, so that it is replaced whole or not at all.
// A symbolic link stays and its target gets the bytes.
Status WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes);
// The same piece by piece: OpenReplacing, WritePiece as often as needed,
// then FinishReplacing (which puts a regular file in place) or
// AbandonReplacing (which leaves the target as it was, when it is a file).
struct ReplacingFile {
    std::string path;
    std::filesystem::path target;
    std::string temporary;  // the new file beside a regular target
    int fd = -1;
    bool failed = false;
    std::string reason;  // why a write failed
    uint64_t written = 0;
    uint64_t reserved = 0;  // the size ReserveReplacing gave the new file
};
Status OpenReplacing(const std::string& path, ReplacingFile& file);
// Gives the new file beside a regular target its final size at once, when
// that is known and the file system allows: its blocks are then allocated
// in one go, and the rename over the old file need not flush the written
// pages to have them allocated (which took a few milliseconds of every
// decode to a file that already existed). FinishReplacing cuts the file
// back to what was written, so the contents never depend on it.
void ReserveReplacing(ReplacingFile& file, uint64_t bytes);
bool WritePiece(ReplacingFile& file, std::span<const uint8_t> bytes);
Status FinishReplacing(ReplacingFile& file);
void AbandonReplacing(ReplacingFile& file);
// Whether path names an existing FIFO, terminal or device (links followed),
// which takes bytes whatever its name.
bool IsDeviceOrPipe(const std::string& path);
// A usage error when output names the same file as input (also through
// links: same device and inode).
Status RefuseSameFile(const std::string& input, const std::string& output);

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
// A progress line on stderr when it is a terminal ("[k/n] name"), erased by
// ClearProgress; nothing when stderr is piped.
void ShowProgress(int64_t done, int64_t total, const std::string& name);
void ClearProgress();

}  // namespace korvax::tool
