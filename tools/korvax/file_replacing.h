// Whole-file input, and output that replaces a file whole or not at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "reports.h"

namespace korvax::tool {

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
// A usage error when output is standard output and that is a terminal, or
// names a terminal: binary data (kind: "PNG", "JPEG 2000") would only
// garble it, as compressors refuse it too.
Status RefuseTerminal(const std::string& output, const std::string& kind);

}  // namespace korvax::tool
