#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace korvax::test {

std::filesystem::path SharedDir()
{
    if (const char* env = std::getenv("KORVAX_SHARED"); env != nullptr && *env != '\0') return env;
    return KORVAX_SHARED_DIR;
}

bool HaveShared(const std::string& sub)
{
    std::error_code error;
    return std::filesystem::is_directory(SharedDir() / sub, error);
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace korvax::test
