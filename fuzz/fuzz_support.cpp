#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace korvax::fuzz {

void LimitFuzzMemory(Codec& codec) { SetMemoryLimit(codec, FUZZ_MEMORY_LIMIT); }

void LimitLibraryFuzzMemory() { SetLibraryMemoryLimit(FUZZ_MEMORY_LIMIT); }

namespace {

// Scratch files are removed when the process ends, so that the many short
// processes of a parallel run leave nothing behind in /dev/shm.
struct ScratchFiles {
    std::vector<std::string> paths;
    ~ScratchFiles()
    {
        for (const std::string& path : paths) std::remove(path.c_str());
    }
};

ScratchFiles scratch_files;

}  // namespace

std::string ScratchPath(const char* tag)
{
    std::error_code error;
    std::filesystem::path folder = "/dev/shm";
    if (!std::filesystem::is_directory(folder, error)) folder = std::filesystem::temp_directory_path();
    std::string path = (folder / ("korvax-" + std::string(tag) + "-" + std::to_string(getpid()))).string();
    scratch_files.paths.push_back(path);
    return path;
}

bool WriteScratchFile(const std::string& path, const uint8_t* data, size_t size)
{
    // Truncating: the library itself never truncates, and a stale tail
    // would make the next input a different file.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace korvax::fuzz
