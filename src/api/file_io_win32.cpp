/*
 * Reads and writes whole files through Win32 handles, with the sharing mode given at opening
 * keeping other users out. Transfers repeat until the full count is done, and each failure path
 * closes the handle before returning. A failed read also empties the caller's vector.
 */
#include <windows.h>

#include "api/file_io.h"

namespace korvax {

FileStatus ReadWholeFile(const char* path, std::vector<uint8_t>& contents)
{
    contents.clear();
    if (path == nullptr) return FileStatus::OPEN_FAILED;
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileStatus::OPEN_FAILED;
    DWORD high = 0;
    DWORD low = GetFileSize(file, &high);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so GetLastError decides. A
    // nonzero high half means 4 GiB or more.
    if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 ||
        static_cast<int64_t>(low) > MAX_FILE_SIZE) {
        CloseHandle(file);
        return FileStatus::SIZE_FAILED;
    }
    contents.resize(low);
    DWORD done = 0;
    while (done < low) {
        DWORD n = 0;
        // ReadFile succeeds with n = 0 at end of file, so a file shorter than its reported size
        // ends here instead of looping forever.
        if (!ReadFile(file, contents.data() + done, low - done, &n, nullptr) || n == 0) {
            CloseHandle(file);
            contents.clear();
            return FileStatus::READ_FAILED;
        }
        done += n;
    }
    if (!CloseHandle(file)) {
        contents.clear();
        return FileStatus::CLOSE_FAILED;
    }
    return FileStatus::OK;
}

FileStatus WriteWholeFile(const char* path, const uint8_t* data, int32_t length)
{
    if (path == nullptr || length < 0) return FileStatus::OPEN_FAILED;
    // OPEN_ALWAYS: create the file, or open it without truncating it.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // The share mode of 0 makes opening fail while another handle has the file open for reading or
    // writing, and blocks such opens until this one closes.
    if (file == INVALID_HANDLE_VALUE) return FileStatus::OPEN_FAILED;
    DWORD total = static_cast<DWORD>(length);
    DWORD done = 0;
    // A length of 0 skips the loop, so the call just creates the file or leaves an existing one
    // unchanged.
    while (done < total) {
        DWORD n = 0;
        if (!WriteFile(file, data + done, total - done, &n, nullptr) || n == 0) {
            CloseHandle(file);
            return FileStatus::WRITE_FAILED;
        }
        done += n;
    }
    if (!CloseHandle(file)) return FileStatus::CLOSE_FAILED;
    return FileStatus::OK;
}

}  // namespace korvax
