// The tool's exit codes and the one-line reports of every subcommand: the
// outcome of a step, errors and warnings on stderr, summary lines on stdout,
// and the progress line of a batch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace korvax::tool {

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
// A request that does not fit the file it names (a region outside the
// picture, a .pgm for a colour one): the user's mistake, told with the file.
inline Status UsageErrorAbout(const std::string& file, const std::string& message) { return {EXIT_USAGE, file, message}; }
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

// A progress line on stderr when it is a terminal ("[k/n] name"), erased by
// ClearProgress; nothing when stderr is piped.
void ShowProgress(int64_t done, int64_t total, const std::string& name);
void ClearProgress();

// While one long job runs (the encode or decode of a single file), a line
// on stderr when it is a terminal: from about a second after the start
// ("korvax: decoding big.jp2 ... 3 s"), renewed every quarter second,
// erased at the end and before any other line; nothing after -q. A batch
// shows its own [k/n] line instead. KORVAX_PROGRESS_AFTER_MS in the
// environment sets the delay (0: at once, for tests of the line).
struct ActivityLine {
    explicit ActivityLine(std::string what);
    ~ActivityLine();
    ActivityLine(const ActivityLine&) = delete;
    ActivityLine& operator=(const ActivityLine&) = delete;

    struct Ticker;
    Ticker* ticker = nullptr;  // nullptr when no line is shown
};

// The messages of one file of a batch that runs several at once, held until
// every file before it has printed its own: the lines come out as a batch
// of one context at a time prints them.
struct HeldMessages {
    std::vector<std::pair<FILE*, std::string>> lines;
};
// Holds this thread's reports and lines in held from now on (nullptr: they
// are printed again), and prints what was held.
void HoldMessages(HeldMessages* held);
void PrintHeld(const HeldMessages& messages);

}  // namespace korvax::tool
