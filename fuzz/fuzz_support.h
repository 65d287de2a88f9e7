// Helpers shared by the fuzz targets and the corpus generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvax/codec.h"

namespace korvax::fuzz {

// The decoder's memory limit while fuzzing: below the fuzzer's RSS limit with
// room for the sanitizers' shadow and quarantine, so that a refused
// allocation shows as a refusal and not as an out-of-memory finding.
constexpr uint64_t FUZZ_MEMORY_LIMIT = uint64_t{512} << 20;

// Lowers a codec's memory limit, and the library-wide context's behind the
// C interface, to FUZZ_MEMORY_LIMIT.
void LimitFuzzMemory(Codec& codec);
void LimitLibraryFuzzMemory();

// A file name of this process for the file-based entry points: under
// /dev/shm when it exists (no disk traffic), else the temp folder.
std::string ScratchPath(const char* tag);

// Replaces the file's contents; false when it cannot be written.
bool WriteScratchFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace korvax::fuzz
