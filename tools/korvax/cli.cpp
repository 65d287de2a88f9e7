/*
 * Parses a subcommand's arguments, reads and writes its files, runs its batches over several
 * threads and prints its messages. ParseArgs leaves the thread count and the quiet flag in
 * file-level variables, which CreateToolCodec and Say read later. An output goes through
 * OpenReplacing, optionally ReserveReplacing, any number of WritePiece calls, and then
 * FinishReplacing or AbandonReplacing, with ReplacingFile carrying the state between them.
 * RunBatch names the outputs and ConvertSpread converts them. Messages pass through Emit, which a
 * batch worker redirects into a per-file list so that the starting thread can print the lists in
 * input order.
 */
#include "cli.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace korvax::tool {
namespace {

// True while a progress line stands on the terminal. Emit returns before touching it when messages
// are held, so the workers' messages leave it to the thread that prints.
bool progress_shown = false;
// Read by Say alone: errors and warnings are still printed when it is set.
bool quiet = false;
// --threads of any subcommand (0: the library's default).
int32_t threads = 0;
constexpr int64_t MAX_THREADS_OPTION = 64;
// ParseArgs compares against this object's address to tell the shared option from a subcommand's
// own.
constexpr OptionSpec THREADS_SPEC{"--threads", nullptr, true};

// Must be called before anything else that may change errno, such as closing the file that failed.
std::string ErrnoText() { return std::strerror(errno); }

// The messages of one file of a batch that runs several at once, held until
// every file before it has printed its own: the lines come out as a batch
// of one context at a time prints them.
struct HeldMessages {
    // Each line keeps its stream, so output for stdout and stderr is replayed in the order it was
    // issued.
    std::vector<std::pair<FILE*, std::string>> lines;
};
// Null means that Emit prints at once. Otherwise it points into ConvertSpread's messages, and
// since it is per thread, each worker fills the list of its own current file.
thread_local HeldMessages* held_messages = nullptr;
// The threads of the codecs a batch context makes (0: --threads).
thread_local int32_t context_threads = 0;

// Either stores the line for later or prints it now. The progress line has no newline of its own,
// so it is erased first; otherwise the message would be appended to it.
void Emit(FILE* stream, std::string line)
{
    if (held_messages != nullptr) return void(held_messages->lines.emplace_back(stream, std::move(line)));
    ClearProgress();
    std::fputs(line.c_str(), stream);
}

// Replays through Emit, so the calling thread must not be holding messages itself: the lines would
// only be stored again.
void PrintHeld(const HeldMessages& messages)
{
    for (const auto& [stream, line] : messages.lines) Emit(stream, line);
}

}  // namespace

// Hands back the status's exit code, which lets a caller print and return in one statement, as
// RunBatch does.
int Report(const Status& status)
{
    Emit(stderr, status.file.empty() ? "korvax: " + status.message + "\n"
                                     : "korvax: " + status.file + ": " + status.message + "\n");
    return status.exit_code;
}

void Warn(const std::string& file, const std::string& message)
{
    Emit(stderr, "korvax: " + file + ": warning: " + message + "\n");
}

void SetQuiet(bool on) { quiet = on; }

void Say(const std::string& line)
{
    if (quiet) return;
    Emit(stdout, line + "\n");
}

// Options are stored under the long name of their spec, so ask for "--rate" even when the user
// typed the short form.
bool ParsedArgs::Has(const std::string& name) const
{
    for (const auto& [option, value] : options) {
        if (option == name) return true;
    }
    return false;
}

// Keeps overwriting the result, so of "--rate 50 --rate 75" the 75 is returned.
std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const
{
    std::string result = fallback;
    for (const auto& [option, value] : options) {
        if (option == name) result = value;
    }
    return result;
}

// Walks the arguments once and stops at the first error. Whatever came before the error has
// already taken effect: parsed is partly filled, and threads or quiet may be set.
Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed)
{
    parsed = {};
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" even an argument with a leading dash is positional, which is how a file named
        // "-x" can be given.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Recorded without ending the parse, so a bad option after --help is still an error.
        if (arg == "--help" || arg == "-h") {
            parsed.options.emplace_back("--help", "");
            continue;
        }
        if (arg == "--quiet" || arg == "-q") {
            parsed.options.emplace_back("--quiet", "");
            SetQuiet(true);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_inline_value = false;
        // The first '=' is the separator, so the value itself may contain more of them.
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_inline_value = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs) {
            if (name == s.name || (s.short_name != nullptr && name == s.short_name)) spec = &s;
        }
        // Done after the loop so that it overrides any match there; the test against &THREADS_SPEC
        // below depends on it.
        if (name == "--threads") spec = &THREADS_SPEC;
        if (spec == nullptr) return UsageError("unknown option " + name);
        if (spec->takes_value && !has_inline_value) {
            if (i + 1 >= args.size()) return UsageError(std::string("option ") + spec->name + " needs a value");
            // The next argument is taken whatever it looks like, a leading dash included, and
            // advancing i keeps the loop from reading it again.
            value = args[++i];
        } else if (!spec->takes_value && has_inline_value) {
            return UsageError(std::string("option ") + spec->name + " takes no value");
        }
        if (spec == &THREADS_SPEC) {
            int64_t count = 0;
            if (Status status = ParseInt("--threads", value, 1, MAX_THREADS_OPTION, count); !status.Ok()) return status;
            threads = static_cast<int32_t>(count);
        }
        // The spec's long name is stored, not the spelling used, so Has and Value need to know
        // only one name.
        parsed.options.emplace_back(spec->name, value);
    }
    return Success();
}

// A share set for the current thread by ConvertSpread takes precedence over --threads; both being
// 0 passes 0 to SetThreads.
CodecHandle CreateToolCodec()
{
    CodecHandle codec = CreateCodec();
    SetThreads(*codec, context_threads > 0 ? context_threads : threads);
    return codec;
}

// Accepts an optional minus and decimal digits only, so "+5", " 5" and "5x" are refused. value is
// left as it was on failure.
Status ParseInt(const std::string& option, const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    Status bad = UsageError(option + " expects a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not '" + text + "'");
    // At most twelve characters keeps v below 10^12, so the multiplication cannot overflow before
    // the range is tested.
    if (text.empty() || text.size() > 12) return bad;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return bad;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return bad;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < low || v > high) return bad;
    value = v;
    return Success();
}

// Reads a file or standard input in 64 KiB chunks. On failure bytes may hold what was read up to
// then.
Status ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, int64_t max_bytes)
{
    std::error_code error;
    // Opening a folder for reading can succeed on Linux and fail only at the first read, so it is
    // told apart beforehand.
    if (std::filesystem::is_directory(path, error)) return FileError(path, "cannot read: it is a folder");
    const bool from_stdin = path == STANDARD_STREAM;
    std::FILE* file = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileError(path, "cannot open: " + ErrnoText());
    auto close = [&] {
        if (!from_stdin) std::fclose(file);
    };
    bytes.clear();
    // Regular files are read into a buffer of their size (pipes grow it).
    std::error_code size_error;
    uintmax_t size = from_stdin ? 0 : std::filesystem::file_size(path, size_error);
    // The size only saves regrowing the buffer. The loop still reads to the end and checks the
    // limit, so a file that grows meanwhile or has no known size is handled too.
    if (!from_stdin && !size_error && static_cast<int64_t>(size) <= max_bytes) bytes.reserve(static_cast<size_t>(size));
    uint8_t chunk[1 << 16];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file);
        // Tested before the chunk is added, so bytes never exceeds max_bytes; a file of exactly
        // that size is accepted.
        if (n > 0 && static_cast<int64_t>(bytes.size() + n) > max_bytes) {
            close();
            return FileError(path, "cannot read: larger than " + std::to_string(max_bytes >> 20) + " MiB");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        // fread comes back short only at the end or on an error. A file of exactly 65536 bytes
        // therefore takes a second pass that reads 0.
        if (n < sizeof chunk) break;
    }
    bool failed = std::ferror(file) != 0;
    // Saved before close, since fclose may overwrite errno.
    std::string reason = failed ? ErrnoText() : "";
    close();
    if (failed) return FileError(path, "cannot read: " + reason);
    return Success();
}

namespace {

// Writes all of bytes to the descriptor; false with errno set on failure.
bool WriteAll(int fd, std::span<const uint8_t> bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A single write may take only part of the data, notably on pipes, so the loop goes on
        // from where it stopped.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno; giving it one keeps the caller's ErrnoText
            // from describing an older error.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// What a path names once every symbolic link is followed, also when the
// last link points at a file yet to be made. Relative link targets are
// taken from the link's folder.
std::filesystem::path FollowLinks(const std::filesystem::path& path)
{
    std::filesystem::path current = path;
    std::error_code error;
    // The cap ends a cycle of links. The path reached by then is returned, and opening it reports
    // the trouble.
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(current, error); ++hops) {
        std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) break;
        // A link /a/out pointing to b/file leads to /a/b/file, whatever the working directory is.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

// A name for a new file beside path: a dot, as much of path's own name as
// keeps the whole within the name limit, and mkstemp's six characters.
std::string TemporaryTemplate(const std::filesystem::path& path)
{
    constexpr size_t NAME_LIMIT = NAME_MAX;
    const std::string suffix = ".korvax-XXXXXX";
    std::string name = path.filename().string();
    // With a NAME_MAX of 255 and a suffix of 14 characters, 240 remain for the name once the dot
    // is counted: 1 + 240 + 14 = 255.
    const size_t room = NAME_LIMIT - suffix.size() - 1;
    if (name.size() > room) name.resize(room);
    std::filesystem::path folder = path.parent_path();
    // Staying in the target's folder keeps both names on one file system, which the later rename
    // needs.
    return (folder / ("." + name + suffix)).string();
}

}  // namespace

// Leaves file in one of two states: temporary empty, with fd writing straight to its destination,
// or temporary set, with the target untouched until FinishReplacing.
Status OpenReplacing(const std::string& path, ReplacingFile& file)
{
    file = ReplacingFile{};
    file.path = path;
    if (path == STANDARD_STREAM) {
        // The data will go to the descriptor and bypass stdio, so text still in stdout's buffer
        // has to leave first to keep its place.
        std::fflush(stdout);
        file.fd = STDOUT_FILENO;
        return Success();
    }
    // A FIFO, a terminal or a device is written as it is: replacing it by a
    // file would remove it.
    file.target = FollowLinks(path);
    struct stat existing;
    const bool exists = stat(file.target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) return FileError(path, "cannot write: it is a folder");
    if (exists && !S_ISREG(existing.st_mode)) {
        // Without O_CREAT or O_TRUNC: the thing already exists and is written as a stream.
        file.fd = open(file.target.c_str(), O_WRONLY | O_CLOEXEC);
        if (file.fd < 0) return FileError(path, "cannot write: " + ErrnoText());
        return Success();
    }
    // A regular file (or none yet) is replaced whole or not at all: a new
    // file beside the target, renamed over it once complete.
    file.temporary = TemporaryTemplate(file.target);
    // mkstemp writes the chosen characters into the string itself, so afterwards temporary holds
    // the real name for rename or unlink.
    file.fd = mkstemp(file.temporary.data());
    if (file.fd < 0) return FileError(path, "cannot write: " + ErrnoText());
    // umask can be read only by setting it, so it is cleared and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // mkstemp makes the file private to its owner. The replaced file's permissions are carried
    // over, or a new file gets the usual ones: a mask of 022 gives 0644.
    fchmod(file.fd, exists ? (existing.st_mode & 07777) : (0666 & ~mask));
    return Success();
}

void ReserveReplacing(ReplacingFile& file, uint64_t bytes)
{
#if defined(__linux__)
    // Only the new file of a regular target, before anything is written; a
    // file system that cannot reserve simply goes without.
    if (file.temporary.empty() || file.fd < 0 || file.written > 0 || bytes == 0 || bytes > uint64_t{INT64_MAX})
        return;
    // Mode 0 also extends the file's size to bytes. reserved remembers this so that
    // FinishReplacing can cut off what was not written.
    if (fallocate(file.fd, 0, 0, static_cast<off_t>(bytes)) == 0) file.reserved = bytes;
#else
    (void)file;
    (void)bytes;
#endif
}

// A failure is final: later pieces are refused and the first reason is kept, so a caller may check
// each piece or leave it to FinishReplacing.
bool WritePiece(ReplacingFile& file, std::span<const uint8_t> bytes)
{
    if (file.failed || file.fd < 0) return false;
    if (!WriteAll(file.fd, bytes)) {
        file.failed = true;
        file.reason = ErrnoText();
    }
    if (!file.failed) file.written += bytes.size();
    return !file.failed;
}

namespace {

// Closes the file's descriptor (standard output stays open); false when
// closing reports a failure.
bool CloseFile(ReplacingFile& file)
{
    const int fd = file.fd;
    // Cleared before closing, so a second call finds -1 and does nothing. FinishReplacing relies
    // on this when it calls AbandonReplacing after its own close.
    file.fd = -1;
    if (fd < 0 || fd == STDOUT_FILENO) return true;
    return close(fd) == 0;
}

}  // namespace

Status FinishReplacing(ReplacingFile& file)
{
    const std::string shown = file.path == STANDARD_STREAM ? "standard output" : file.path;
    // After reserving 1000 bytes and writing 600 the file is still 1000 long, so it is cut to 600.
    // This needs the descriptor and must come before the close.
    if (file.reserved > 0 && file.reserved != file.written && !file.failed &&
        ftruncate(file.fd, static_cast<off_t>(file.written)) != 0) {
        file.failed = true;
        file.reason = ErrnoText();
    }
    // Some file systems report a failed write only on close, so the result counts before the new
    // file may replace the old one.
    if (!CloseFile(file) && !file.failed) {
        file.failed = true;
        file.reason = ErrnoText();
    }
    if (file.failed) {
        AbandonReplacing(file);
        return FileError(shown, "cannot write: " + file.reason);
    }
    if (file.temporary.empty()) return Success();
    std::error_code error;
    // Renames over the resolved target, not the path given, so a symbolic link stays a link and
    // the file it points to is replaced.
    std::filesystem::rename(file.temporary, file.target, error);
    if (error) {
        AbandonReplacing(file);
        return FileError(shown, "cannot write: " + error.message());
    }
    // The temporary name is gone now; an empty string keeps a later AbandonReplacing from
    // unlinking anything.
    file.temporary.clear();
    return Success();
}

// Can be called repeatedly. It removes the temporary file, but what already went to standard
// output, a pipe or a device stays written.
void AbandonReplacing(ReplacingFile& file)
{
    CloseFile(file);
    if (!file.temporary.empty()) unlink(file.temporary.c_str());
    file.temporary.clear();
}

Status WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes)
{
    ReplacingFile file;
    if (Status s = OpenReplacing(path, file); !s.Ok()) return s;
    ReserveReplacing(file, bytes.size());
    // The result needs no check here, since a failure is recorded in file and FinishReplacing
    // reports it.
    WritePiece(file, bytes);
    return FinishReplacing(file);
}

// False for a path that does not exist. stat follows links, so a link to a device counts as the
// device.
bool IsDeviceOrPipe(const std::string& path)
{
    struct stat info;
    return path != STANDARD_STREAM && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

Status RefuseSameFile(const std::string& input, const std::string& output)
{
    if (input == STANDARD_STREAM || output == STANDARD_STREAM) return Success();
    struct stat in;
    struct stat out;
    // When either cannot be examined, usually because the output does not exist yet, there is
    // nothing to compare.
    if (stat(input.c_str(), &in) != 0 || stat(output.c_str(), &out) != 0) return Success();
    // Device and inode together identify a file, so other spellings, symbolic links and hard links
    // are caught. Only regular files matter: a terminal may well be both input and output.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino && S_ISREG(in.st_mode))
        return UsageError("the output " + output + " is the input " + input + ": refused, it would destroy it");
    return Success();
}

// "pics/cat.png" with dir "out" and extension ".ppm" gives "out/cat.ppm". Only the last extension
// is dropped, and the input's folder plays no part.
std::string OutputPathIn(const std::string& dir, const std::string& input, const std::string& extension)
{
    std::filesystem::path stem = std::filesystem::path(input).stem();
    return (std::filesystem::path(dir) / stem).string() + extension;
}

int RunBatch(const std::vector<std::string>& inputs, const std::string& dir, const std::string& extension,
             const std::function<Status(const std::string&, const std::string&)>& convert)
{
    // Two inputs of one name would write one output over the other: the
    // batch is refused before anything is written.
    std::vector<std::string> outputs;
    std::map<std::string, std::string> first_input;
    for (const std::string& input : inputs) {
        if (input == STANDARD_STREAM) return Report(UsageError("-o DIR takes files, not standard input"));
        outputs.push_back(OutputPathIn(dir, input, extension));
        // emplace leaves an existing entry alone, so at->second is the earlier input: a/x.png and
        // b/x.png meet here under one output.
        auto [at, added] = first_input.emplace(outputs.back(), input);
        if (!added)
            return Report(UsageError(input + " and " + at->second + " would both be written to " + outputs.back() +
                                     ": nothing written"));
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return Report(FileError(dir, "cannot create the folder: " + error.message()));
    // ConvertSpread has already reported each failure, so only the exit code remains to be chosen.
    const std::vector<Status> statuses = ConvertSpread(inputs, outputs, convert);
    int exit_code = 0;
    for (const Status& status : statuses) {
        // The first failure's code; a partial picture's only when nothing failed.
        if (!status.Ok() && (exit_code == 0 || (exit_code == EXIT_PARTIAL && status.exit_code != EXIT_PARTIAL)))
            exit_code = status.exit_code;
    }
    ClearProgress();
    return exit_code;
}

std::vector<Status> ConvertSpread(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                  const std::function<Status(const std::string&, const std::string&)>& convert)
{
    const size_t n = inputs.size();
    std::vector<Status> statuses(n);
    // The threads the tool may use (--threads, KORVAX_THREADS or the
    // hardware's), as a codec resolves them.
    const size_t total = static_cast<size_t>(Threads(*CreateToolCodec()));
    // No more contexts than files. With no inputs this is 0, and the sequential branch returns an
    // empty list.
    const size_t contexts = std::min(n, total);
    auto run = [&](size_t i) {
        // Running out of memory on one file becomes that file's status, and the rest of the batch
        // goes on. Other exceptions are not caught here.
        try {
            statuses[i] = convert(inputs[i], outputs[i]);
        } catch (const std::bad_alloc&) {
            statuses[i] = FileError(inputs[i], "out of memory");
        }
        if (!statuses[i].Ok()) Report(statuses[i]);
    };
    if (contexts <= 1) {
        for (size_t i = 0; i < n; ++i) {
            ShowProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(n), inputs[i]);
            run(i);
        }
        return statuses;
    }
    // Several contexts at once, each taking the next file and its share of
    // the threads; this thread prints each file's messages once the files
    // before it have printed theirs.
    std::vector<HeldMessages> messages(n);
    std::vector<char> finished(n, 0);
    std::mutex mutex;
    std::condition_variable progress;
    // The index of the next unclaimed file, guarded by mutex together with finished. A claimed
    // file's statuses and messages entries belong to one worker until its finished flag is set.
    size_t next = 0;
    auto context = [&](size_t share) {
        // Per thread, so codecs that convert makes through CreateToolCodec get this worker's
        // share.
        context_threads = static_cast<int32_t>(share);
        for (;;) {
            size_t i = 0;
            {
                // Held only while claiming an index; the conversion itself runs unlocked.
                std::lock_guard<std::mutex> lock(mutex);
                if (next == n) return;
                i = next++;
            }
            held_messages = &messages[i];
            run(i);
            held_messages = nullptr;
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the lock after the last message is stored, so the waiting thread sees the
            // complete list and status.
            finished[i] = 1;
            progress.notify_one();
        }
    };
    std::vector<std::thread> running;
    for (size_t k = 0; k < contexts; ++k) {
        // The remainder goes to the first contexts: 8 threads over 3 contexts give 3, 3 and 2.
        const size_t share = total / contexts + (k < total % contexts ? 1 : 0);
        try {
            running.emplace_back(context, share);
        } catch (const std::system_error&) {
            // If some worker did start, a failed start is passed over: the workers draw from the
            // shared next until no file is left.
            if (running.empty()) {
                // Runs the whole batch on this thread before the loop below, which then finds each
                // file finished and prints the held messages.
                context(total);  // no thread to be had: every file here
                break;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers a notification sent before this wait began, or one for a
            // different file.
            progress.wait(lock, [&] { return finished[i] != 0; });
        }
        // The worker is done with this list once finished[i] is set, so it is printed without the
        // lock.
        PrintHeld(messages[i]);
        ShowProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(n), inputs[i]);
    }
    // The workers use this function's locals by reference and must have ended before it returns.
    for (std::thread& thread : running) thread.join();
    return statuses;
}

// Without a terminal nothing is written, which keeps escape sequences out of logs. \r returns to
// the line's start and \033[K erases it, so each call overwrites the last.
void ShowProgress(int64_t done, int64_t total, const std::string& name)
{
    if (!isatty(STDERR_FILENO)) return;
    std::fprintf(stderr, "\r\033[K[%lld/%lld] %s", static_cast<long long>(done), static_cast<long long>(total),
                 name.c_str());
    std::fflush(stderr);
    progress_shown = true;
}

// Does nothing unless a progress line is standing, so Emit can call it before each line it prints.
void ClearProgress()
{
    if (!progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progress_shown = false;
}

}  // namespace korvax::tool
