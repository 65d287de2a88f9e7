/*
 * Locates the shared data directory and reads binary PPM photos from it. A missing file, a bad
 * header or short pixel data all give an empty Photo, so callers need only test rgb.
 */
#include "bench_support.h"

#include <cstdlib>
#include <fstream>

namespace korvax::bench {

std::filesystem::path SharedDir()
{
    if (const char* env = std::getenv("KORVAX_SHARED_DIR"); env != nullptr && *env != '\0') return env;
    return KORVAX_SHARED_DIR;
}

Photo LoadBenchPhoto(const std::string& name)
{
    Photo photo;
    std::ifstream in(SharedDir() / "bench" / name, std::ios::binary);
    std::string magic;
    int maxval = 0;
    // Maxval 255 guarantees one byte per sample, as the read below assumes.
    if (!(in >> magic >> photo.width >> photo.height >> maxval) || magic != "P6" || maxval != 255)
        return Photo{};
    in.get();  // the single white-space byte after the header
    photo.rgb.resize(static_cast<size_t>(photo.width) * photo.height * 3);
    in.read(reinterpret_cast<char*>(photo.rgb.data()), static_cast<std::streamsize>(photo.rgb.size()));
    if (!in) return Photo{};
    return photo;
}

}  // namespace korvax::bench
