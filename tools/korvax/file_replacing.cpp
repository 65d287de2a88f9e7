// Whole-file input, and output through a temporary file beside the target.
#include "file_replacing.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace korvax::tool {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

Status ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, int64_t max_bytes)
{
    std::error_code error;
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
    if (!from_stdin && !size_error && static_cast<int64_t>(size) <= max_bytes) bytes.reserve(static_cast<size_t>(size));
    uint8_t chunk[1 << 16];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0 && static_cast<int64_t>(bytes.size() + n) > max_bytes) {
            close();
            return FileError(path, "cannot read: larger than " + std::to_string(max_bytes >> 20) + " MiB");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    bool failed = std::ferror(file) != 0;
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
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
    for (int hops = 0; hops < 40 && std::filesystem::is_symlink(current, error); ++hops) {
        std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) break;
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
    const size_t room = NAME_LIMIT - suffix.size() - 1;
    if (name.size() > room) name.resize(room);
    std::filesystem::path folder = path.parent_path();
    return (folder / ("." + name + suffix)).string();
}

}  // namespace

Status OpenReplacing(const std::string& path, ReplacingFile& file)
{
    file = ReplacingFile{};
    file.path = path;
    if (path == STANDARD_STREAM) {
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
        file.fd = open(file.target.c_str(), O_WRONLY | O_CLOEXEC);
        if (file.fd < 0) return FileError(path, "cannot write: " + ErrnoText());
        return Success();
    }
    // A regular file (or none yet) is replaced whole or not at all: a new
    // file beside the target, renamed over it once complete.
    file.temporary = TemporaryTemplate(file.target);
    file.fd = mkstemp(file.temporary.data());
    if (file.fd < 0) return FileError(path, "cannot write: " + ErrnoText());
    const mode_t mask = umask(0);
    umask(mask);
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
    if (fallocate(file.fd, 0, 0, static_cast<off_t>(bytes)) == 0) file.reserved = bytes;
#else
    (void)file;
    (void)bytes;
#endif
}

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
    file.fd = -1;
    if (fd < 0 || fd == STDOUT_FILENO) return true;
    return close(fd) == 0;
}

}  // namespace

Status FinishReplacing(ReplacingFile& file)
{
    const std::string shown = file.path == STANDARD_STREAM ? "standard output" : file.path;
    if (file.reserved > 0 && file.reserved != file.written && !file.failed &&
        ftruncate(file.fd, static_cast<off_t>(file.written)) != 0) {
        file.failed = true;
        file.reason = ErrnoText();
    }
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
    std::filesystem::rename(file.temporary, file.target, error);
    if (error) {
        AbandonReplacing(file);
        return FileError(shown, "cannot write: " + error.message());
    }
    file.temporary.clear();
    return Success();
}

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
    WritePiece(file, bytes);
    return FinishReplacing(file);
}

bool IsDeviceOrPipe(const std::string& path)
{
    struct stat info;
    return path != STANDARD_STREAM && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
           !S_ISDIR(info.st_mode);
}

Status RefuseTerminal(const std::string& output, const std::string& kind)
{
    bool terminal = false;
    if (output == STANDARD_STREAM) {
        terminal = isatty(STDOUT_FILENO) != 0;
    } else if (struct stat target; stat(output.c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
        // Only a character device can be a terminal: a FIFO is never opened
        // here (its reader would take the close for the end of the data).
        const int fd = open(output.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        terminal = fd >= 0 && isatty(fd) != 0;
        if (fd >= 0) close(fd);
    }
    if (!terminal) return Success();
    return UsageError("refused to write " + kind + " data to a terminal" +
                      (output == STANDARD_STREAM ? std::string(": redirect standard output (> FILE or | PROGRAM)")
                                                 : std::string(" (" + output + ")")) +
                      " or name an output file");
}

Status RefuseSameFile(const std::string& input, const std::string& output)
{
    if (input == STANDARD_STREAM || output == STANDARD_STREAM) return Success();
    struct stat in;
    struct stat out;
    if (stat(input.c_str(), &in) != 0 || stat(output.c_str(), &out) != 0) return Success();
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino && S_ISREG(in.st_mode))
        return UsageError("the output " + output + " is the input " + input + ": refused, it would destroy it");
    return Success();
}

}  // namespace korvax::tool
