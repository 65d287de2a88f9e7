// Pages of a file filled on their first read (paged_file.h), through the
// system's user fault handling: the memory is registered for missing-page
// faults, and a thread of the tool answers each one with the file's bytes.
#include "paged_file.h"

#include "file_replacing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__) && __has_include(<linux/userfaultfd.h>)
#define KORVAX_PAGED_FILES 1
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace korvax::tool {

#ifdef KORVAX_PAGED_FILES

namespace {

// The bytes of the file read for one missing page: the run around it, so
// that a decode reading on brings in few runs (and the system's read-ahead
// sees reads in order).
constexpr size_t FILL_BYTES = size_t{64} << 10;

}  // namespace

struct PagedFileState {
    int file = -1;
    int faults = -1;  // the user fault descriptor
    int stop = -1;    // an event that ends the filling thread
    uint8_t* memory = nullptr;
    size_t length = 0;  // of memory: the file's size in whole pages
    size_t page = 4096;
    std::atomic<bool> changed{false};
    std::thread filler;

    // The file's bytes from offset (a multiple of FILL_BYTES) into buffer,
    // zeros past what the file holds now (which marks it changed).
    void ReadRun(size_t offset, size_t count, size_t file_size, uint8_t* buffer)
    {
        size_t done = 0;
        const size_t wanted = offset < file_size ? std::min(count, file_size - offset) : 0;
        while (done < wanted) {
            const ssize_t got = pread(file, buffer + done, wanted - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done < wanted) changed.store(true, std::memory_order_relaxed);
        std::memset(buffer + done, 0, count - done);
    }

    // Puts a run into memory at offset, page by page past pages that are
    // there already (a page of a run may have come in by an earlier run and
    // stayed while its neighbours were given back).
    void Place(size_t offset, size_t count, const uint8_t* buffer)
    {
        size_t at = 0;
        while (at < count) {
            uffdio_copy copy{};
            copy.dst = reinterpret_cast<uintptr_t>(memory + offset + at);
            copy.src = reinterpret_cast<uintptr_t>(buffer + at);
            copy.len = count - at;
            if (ioctl(faults, UFFDIO_COPY, &copy) == 0) return;
            if (copy.copy > 0) {
                at += static_cast<size_t>(copy.copy);
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) continue;
            at += page;  // EEXIST: that page is in; any other error: leave it to the wake below
        }
    }

    void Fill(size_t file_size)
    {
        std::vector<uint8_t> buffer(FILL_BYTES);
        for (;;) {
            pollfd waiting[2] = {{faults, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(waiting, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waiting[1].revents != 0) return;
            uffd_msg message{};
            const ssize_t got = read(faults, &message, sizeof message);
            if (got != static_cast<ssize_t>(sizeof message) || message.event != UFFD_EVENT_PAGEFAULT) continue;
            const size_t at = static_cast<size_t>(message.arg.pagefault.address - reinterpret_cast<uintptr_t>(memory));
            const size_t offset = at / FILL_BYTES * FILL_BYTES;
            const size_t count = std::min(FILL_BYTES, length - offset);
            ReadRun(offset, count, file_size, buffer.data());
            Place(offset, count, buffer.data());
            // Wake the faulting thread even where its page came in by
            // another run.
            uffdio_range range{reinterpret_cast<uintptr_t>(memory) + at / page * page, page};
            ioctl(faults, UFFDIO_WAKE, &range);
        }
    }

    ~PagedFileState()
    {
        if (filler.joinable()) {
            const uint64_t one = 1;
            const ssize_t written = write(stop, &one, sizeof one);
            (void)written;
            filler.join();
        }
        if (memory != nullptr) munmap(memory, length);
        for (const int fd : {faults, stop, file})
            if (fd >= 0) close(fd);
    }
};

namespace {

// A user fault descriptor for faults of the tool's own code (all a decode
// takes; a process without the privilege for every fault may have that),
// or for every fault; -1 where the system gives none.
int OpenUserFaults()
{
#ifdef UFFD_USER_MODE_ONLY
    int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
#else
    const int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
#endif
    if (fd < 0) return -1;
    uffdio_api api{};
    api.api = UFFD_API;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool OpenPagedFile(const std::string& path, PagedFile& file, int64_t max_bytes)
{
    file.Close();
    if (path == STANDARD_STREAM) return false;
    auto state = std::make_unique<PagedFileState>();
    state->file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state->file < 0) return false;
    struct stat info {};
    if (fstat(state->file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 || info.st_size > max_bytes)
        return false;
    const size_t size = static_cast<size_t>(info.st_size);
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || FILL_BYTES % static_cast<size_t>(page) != 0) return false;
    state->page = static_cast<size_t>(page);
    state->length = (size + state->page - 1) / state->page * state->page;
    state->faults = OpenUserFaults();
    if (state->faults < 0) return false;
    state->stop = eventfd(0, EFD_CLOEXEC);
    if (state->stop < 0) return false;
    // Read-only for the decode: only the filling writes it, through the
    // system.
    void* memory = mmap(nullptr, state->length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    state->memory = static_cast<uint8_t*>(memory);
#ifdef MADV_NOHUGEPAGE
    // Pages, not huge pages: a run is what one read brings in.
    madvise(memory, state->length, MADV_NOHUGEPAGE);
#endif
    uffdio_register registration{};
    registration.range = {reinterpret_cast<uintptr_t>(memory), state->length};
    registration.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(state->faults, UFFDIO_REGISTER, &registration) != 0) return false;
    PagedFileState* filling = state.get();
    try {
        state->filler = std::thread([filling, size] { filling->Fill(size); });
    } catch (...) {
        return false;
    }
    file.data = state->memory;
    file.size = size;
    file.state = std::move(state);
    return true;
}

bool PagedFile::Changed() const
{
    return closed_changed || (state != nullptr && state->changed.load(std::memory_order_relaxed));
}

#else  // no user fault handling: files are read whole

struct PagedFileState {};

bool OpenPagedFile(const std::string&, PagedFile& file, int64_t)
{
    file.Close();
    return false;
}

bool PagedFile::Changed() const { return false; }

#endif

PagedFile::PagedFile() = default;

PagedFile::~PagedFile() { Close(); }

void PagedFile::Close()
{
    closed_changed = Changed();
    state.reset();
    data = nullptr;
    size = 0;
}

Status PagedFile::Intact(const std::string& path) const
{
    if (Changed()) return FileError(path, "the file changed while it was being read (it was cut short)");
    return Success();
}

}  // namespace korvax::tool
