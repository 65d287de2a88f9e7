// Whole-file reading and writing for the entry points.
//
// Writing creates the file if it is missing and otherwise opens it without
// truncating it (stored files are read up to EOC, never by their length), and
// holds it unshared while it writes. Reading opens an existing file, takes its
// size and reads all of it. Every platform call's result is examined.
#pragma once

#include <cstdint>
#include <vector>

namespace korvax {

enum class FileStatus {
    OK,
    OPEN_FAILED,
    SIZE_FAILED,  // the size could not be taken, or the file is too large
    READ_FAILED,
    WRITE_FAILED,
    CLOSE_FAILED,
};

// Files larger than this are refused: the decoder's inputs are whole
// codestreams held in memory.
constexpr int64_t MAX_FILE_SIZE = INT32_MAX;

FileStatus ReadWholeFile(const char* path, std::vector<uint8_t>& contents);
FileStatus WriteWholeFile(const char* path, const uint8_t* data, int32_t length);

}  // namespace korvax
