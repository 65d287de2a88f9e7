/*
 * Reads and writes whole files through POSIX descriptors, under an flock held from just after
 * opening until the descriptor closes. Both directions loop over partial transfers and close the
 * descriptor on every failure path. A failed read leaves the caller's vector empty, while a failed
 * write leaves in the file whatever was already written.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/file_io.h"

namespace korvax {
namespace {

// Closes the descriptor; reports whether close() succeeded.
bool CloseFile(int fd) { return close(fd) == 0; }

}  // namespace

FileStatus ReadWholeFile(const char* path, std::vector<uint8_t>& contents)
{
    contents.clear();
    if (path == nullptr) return FileStatus::OPEN_FAILED;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileStatus::OPEN_FAILED;
    // Readers share the file with other readers only.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        CloseFile(fd);
        return FileStatus::OPEN_FAILED;
    }
    struct stat info;
    // Pipes, devices and directories are refused because st_size gives the byte count to read only
    // for a regular file. The limit is checked before the buffer is sized.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        info.st_size > MAX_FILE_SIZE) {
        CloseFile(fd);
        return FileStatus::SIZE_FAILED;
    }
    contents.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = read(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended before the size fstat reported, for instance because it was
        // cut short meanwhile. An empty file never enters the loop and succeeds.
        if (n <= 0) {
            CloseFile(fd);
            contents.clear();
            return FileStatus::READ_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    if (!CloseFile(fd)) {
        contents.clear();
        return FileStatus::CLOSE_FAILED;
    }
    return FileStatus::OK;
}

FileStatus WriteWholeFile(const char* path, const uint8_t* data, int32_t length)
{
    if (path == nullptr || length < 0) return FileStatus::OPEN_FAILED;
    // No O_TRUNC: a longer file keeps its old bytes after the new ones.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return FileStatus::OPEN_FAILED;
    // LOCK_NB fails at once instead of waiting for another holder. The lock is advisory: it holds
    // off only programs that call flock too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        CloseFile(fd);
        return FileStatus::OPEN_FAILED;
    }
    size_t done = 0;
    size_t total = static_cast<size_t>(length);
    while (done < total) {
        ssize_t n = write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            CloseFile(fd);
            return FileStatus::WRITE_FAILED;
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a delayed write error only at close, so success has to wait for
    // this result.
    if (!CloseFile(fd)) return FileStatus::CLOSE_FAILED;
    return FileStatus::OK;
}

}  // namespace korvax
