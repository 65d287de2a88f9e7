// The Win32 whole-file reading and writing, run under wine: writing creates a
// missing file and overwrites an existing one in place without truncating it,
// holding it unshared; reading takes an existing file whole and shares it
// with other readers only.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/file_io.h"
#include "check_runner.h"

namespace {

using korvax::FileStatus;
using korvax::ReadWholeFile;
using korvax::WriteWholeFile;

// A fresh folder in the temporary folder, removed with its files at the end.
std::string work_folder;
// Holds every path handed out by PathOf, whether or not the file was ever created.
std::vector<std::string> created_files;

// Builds a path in the work folder and notes it for removal. Files made there should get their
// names here, because RemoveWorkFolder deletes only noted paths and Windows does not remove a
// folder that still has files in it.
std::string PathOf(const char* name)
{
    std::string path = work_folder + "\\" + name;
    created_files.push_back(path);
    return path;
}

// Tries the suffixes _0 to _99 until a folder can be created. It must succeed before any check
// runs, since the checks build their paths from work_folder.
bool MakeWorkFolder()
{
    char temp[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return false;
    // Process ids are reused, and a failed run may leave its folder behind.
    std::string stem = std::string(temp) + "korvax_file_io_" + std::to_string(GetCurrentProcessId());
    for (int attempt = 0; attempt < 100; ++attempt) {
        work_folder = stem + "_" + std::to_string(attempt);
        // CreateDirectoryA fails on a name that exists, so success means that the folder is new
        // and empty.
        if (CreateDirectoryA(work_folder.c_str(), nullptr)) return true;
        // Only a name already taken is worth another suffix; a missing or protected parent would
        // fail the same way each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

void RemoveWorkFolder()
{
    // The files go before the folder. Deleting a path that was never created just fails, and the
    // result is ignored.
    for (const std::string& path : created_files) DeleteFileA(path.c_str());
    RemoveDirectoryA(work_folder.c_str());
}

// The terminating zero is left out, so "abc" gives three bytes.
std::vector<uint8_t> Bytes(const char* text) { return std::vector<uint8_t>(text, text + std::strlen(text)); }

const char* StatusName(FileStatus status)
{
    switch (status) {
    case FileStatus::OK: return "OK";
    case FileStatus::OPEN_FAILED: return "OPEN_FAILED";
    case FileStatus::SIZE_FAILED: return "SIZE_FAILED";
    case FileStatus::READ_FAILED: return "READ_FAILED";
    case FileStatus::WRITE_FAILED: return "WRITE_FAILED";
    case FileStatus::CLOSE_FAILED: return "CLOSE_FAILED";
    }
    // Reached only by a value outside the cases above, so that a bad status still prints as
    // something.
    return "?";
}

void ExpectStatus(FileStatus got, FileStatus want, const char* what)
{
    Expect(got == want, "%s: %s, not %s", what, StatusName(got), StatusName(want));
}

// Reads the file back and compares size and bytes. Only the sizes are printed, so equal numbers in
// the message mean that the contents differ.
void ExpectContents(const std::string& path, const std::vector<uint8_t>& want, const char* what)
{
    // Starts with one stray byte, so a read that returns OK without touching the vector fails even
    // where an empty file is expected.
    std::vector<uint8_t> got{0xEE};
    ExpectStatus(ReadWholeFile(path.c_str(), got), FileStatus::OK, what);
    Expect(got == want, "%s: read back %u bytes, not the %u expected", what,
           static_cast<unsigned>(got.size()), static_cast<unsigned>(want.size()));
}

// Opens a file that must already exist, so it never creates one by accident. The share argument
// says what other handles may do meanwhile, and the caller closes the handle.
HANDLE OpenHeld(const std::string& path, DWORD access, DWORD share)
{
    return CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

void CheckWriteCreatesAndReadReturnsAll()
{
    std::string path = PathOf("new.bin");
    // 70000 is more than 16 bits can count, so a length cut to 16 bits would show. The bytes run
    // 3, 10, 17 and so on, wrapping from 255 at index 36 to 6 at index 37.
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    ExpectStatus(WriteWholeFile(path.c_str(), data.data(), static_cast<int32_t>(data.size())),
                 FileStatus::OK, "write to a missing file");
    ExpectContents(path, data, "read after creating");
}

void CheckWriteKeepsTheTailOfALongerFile()
{
    std::string path = PathOf("longer.bin");
    std::vector<uint8_t> first = Bytes("0123456789");
    std::vector<uint8_t> second = Bytes("abc");
    ExpectStatus(WriteWholeFile(path.c_str(), first.data(), 10), FileStatus::OK, "first write");
    // Three bytes over ten replace only the start, so the digits from 3 onward must survive.
    ExpectStatus(WriteWholeFile(path.c_str(), second.data(), 3), FileStatus::OK, "shorter write");
    ExpectContents(path, Bytes("abc3456789"), "no truncation");
}

void CheckEmptyWriteAndRead()
{
    std::string path = PathOf("empty.bin");
    // A null pointer is accepted with length 0, and the file must still be created, or the read
    // below would fail to open it.
    ExpectStatus(WriteWholeFile(path.c_str(), nullptr, 0), FileStatus::OK, "write of 0 bytes");
    ExpectContents(path, {}, "read of an empty file");
}

void CheckOpenFailures()
{
    // Filled beforehand, so finding it empty after the first failure shows that the read cleared
    // it.
    std::vector<uint8_t> contents{1, 2, 3};
    std::string missing = PathOf("missing.bin");
    ExpectStatus(ReadWholeFile(missing.c_str(), contents), FileStatus::OPEN_FAILED, "missing file");
    Expect(contents.empty(), "a failed read leaves %u bytes", static_cast<unsigned>(contents.size()));
    ExpectStatus(ReadWholeFile(work_folder.c_str(), contents), FileStatus::OPEN_FAILED,
                 "read of a folder");
    ExpectStatus(ReadWholeFile(nullptr, contents), FileStatus::OPEN_FAILED, "read of no name");
    // Not noted through PathOf, because no file can be created below a folder that does not exist.
    std::string no_folder = work_folder + "\\no_such_folder\\file.bin";
    uint8_t byte = 0;
    ExpectStatus(WriteWholeFile(no_folder.c_str(), &byte, 1), FileStatus::OPEN_FAILED,
                 "write into a missing folder");
    ExpectStatus(WriteWholeFile(nullptr, &byte, 1), FileStatus::OPEN_FAILED, "write to no name");
    // Uses the name that is still missing, so the attribute test below can tell whether the length
    // was refused before a file was created.
    ExpectStatus(WriteWholeFile(missing.c_str(), &byte, -1), FileStatus::OPEN_FAILED,
                 "write of a negative length");
    Expect(GetFileAttributesA(missing.c_str()) == INVALID_FILE_ATTRIBUTES,
           "a refused write created the file");
}

// Writing holds the file unshared, so it cannot open a file another handle
// has open; reading shares with readers but not with writers.
void CheckSharing()
{
    std::string path = PathOf("shared.bin");
    std::vector<uint8_t> data = Bytes("shared");
    ExpectStatus(WriteWholeFile(path.c_str(), data.data(), 6), FileStatus::OK, "set-up write");

    // The held reader would let a writer in; only the writer's own share
    // mode 0 keeps it out.
    HANDLE reader = OpenHeld(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // The tests that depend on a held handle are skipped if it could not be opened, as they would
    // then report misleading faults.
    if (Expect(reader != INVALID_HANDLE_VALUE, "cannot hold the file for reading")) {
        ExpectStatus(WriteWholeFile(path.c_str(), data.data(), 6), FileStatus::OPEN_FAILED,
                     "write while a reader holds the file");
        ExpectContents(path, data, "read beside another reader");
        // Closed before the next part, so that the reader cannot influence what the held writer is
        // meant to show.
        CloseHandle(reader);
    }
    // Likewise the held writer would let a reader in that shared writing.
    HANDLE writer = OpenHeld(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (Expect(writer != INVALID_HANDLE_VALUE, "cannot hold the file for writing")) {
        std::vector<uint8_t> contents;
        ExpectStatus(ReadWholeFile(path.c_str(), contents), FileStatus::OPEN_FAILED,
                     "read while a writer holds the file");
        CloseHandle(writer);
    }
    // Success on the same path shows that the refusals above came from the open handles and not
    // from the file.
    ExpectStatus(WriteWholeFile(path.c_str(), data.data(), 6), FileStatus::OK,
                 "write once the handles are closed");
}

const NamedCheck CHECKS[] = {
    {"write creates a missing file, read returns all of it", CheckWriteCreatesAndReadReturnsAll},
    {"write opens an existing file without truncating it", CheckWriteKeepsTheTailOfALongerFile},
    {"empty files", CheckEmptyWriteAndRead},
    {"open failures are reported", CheckOpenFailures},
    {"share modes: writer unshared, readers shared", CheckSharing},
};

}  // namespace

int main()
{
    if (!MakeWorkFolder()) {
        std::printf("file_io_win32: cannot make a work folder (error %lu)\n", GetLastError());
        std::printf("file_io_win32: 0 passed, 1 failed\n");
        return 1;
    }
    int status = RunChecks("file_io_win32", CHECKS, static_cast<int>(sizeof CHECKS / sizeof CHECKS[0]));
    // Runs whether or not checks failed, and only after RunChecks is done with the files.
    RemoveWorkFolder();
    return status;
}
