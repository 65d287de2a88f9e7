#include "cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace korvax::tool {
namespace {

bool progress_shown = false;

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

int Report(const Status& status)
{
    ClearProgress();
    if (status.file.empty())
        std::fprintf(stderr, "korvax: %s\n", status.message.c_str());
    else
        std::fprintf(stderr, "korvax: %s: %s\n", status.file.c_str(), status.message.c_str());
    return status.exit_code;
}

void Warn(const std::string& file, const std::string& message)
{
    ClearProgress();
    std::fprintf(stderr, "korvax: %s: warning: %s\n", file.c_str(), message.c_str());
}

void Say(const std::string& line)
{
    ClearProgress();
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

bool ParsedArgs::Has(const std::string& name) const
{
    for (const auto& [option, value] : options) {
        if (option == name) return true;
    }
    return false;
}

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const
{
    std::string result = fallback;
    for (const auto& [option, value] : options) {
        if (option == name) result = value;
    }
    return result;
}

Status ParseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, ParsedArgs& parsed)
{
    parsed = {};
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.options.emplace_back("--help", "");
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_inline_value = false;
        if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_inline_value = true;
        }
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs) {
            if (name == s.name || (s.short_name != nullptr && name == s.short_name)) spec = &s;
        }
        if (spec == nullptr) return UsageError("unknown option " + name);
        if (spec->takes_value && !has_inline_value) {
            if (i + 1 >= args.size()) return UsageError(std::string("option ") + spec->name + " needs a value");
            value = args[++i];
        } else if (!spec->takes_value && has_inline_value) {
            return UsageError(std::string("option ") + spec->name + " takes no value");
        }
        parsed.options.emplace_back(spec->name, value);
    }
    return Success();
}

Status ParseInt(const std::string& option, const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    Status bad = UsageError(option + " expects a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not '" + text + "'");
    if (text.empty() || text.size() > 12) return bad;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return bad;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return bad;
        v = v * 10 + (text[i] - '0');
    }
    if (text[0] == '-') v = -v;
    if (v < low || v > high) return bad;
    value = v;
    return Success();
}

Status ReadFileBytes(const std::string& path, std::vector<uint8_t>& bytes, int64_t max_bytes)
{
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return FileError(path, "cannot read: it is a folder");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileError(path, "cannot open: " + ErrnoText());
    bytes.clear();
    // Regular files are read into a buffer of their size (pipes grow it).
    std::error_code size_error;
    uintmax_t size = std::filesystem::file_size(path, size_error);
    if (!size_error && static_cast<int64_t>(size) <= max_bytes) bytes.reserve(static_cast<size_t>(size));
    uint8_t chunk[1 << 16];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, file);
        if (n > 0 && static_cast<int64_t>(bytes.size() + n) > max_bytes) {
            std::fclose(file);
            return FileError(path, "cannot read: larger than " + std::to_string(max_bytes >> 20) + " MiB");
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
        if (n < sizeof chunk) break;
    }
    bool failed = std::ferror(file) != 0;
    std::string reason = failed ? ErrnoText() : "";
    std::fclose(file);
    if (failed) return FileError(path, "cannot read: " + reason);
    return Success();
}

std::string TemporaryPath(const std::string& path)
{
    static int counter = 0;
    return path + ".korvax-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

Status CommitFile(const std::string& temporary, const std::string& path)
{
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return FileError(path, "cannot write: " + error.message());
    }
    return Success();
}

Status WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::string temporary = TemporaryPath(path);
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return FileError(path, "cannot write: " + ErrnoText());
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::string reason = ok ? "" : ErrnoText();
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        reason = ErrnoText();
    }
    if (!ok) {
        std::error_code error;
        std::filesystem::remove(temporary, error);
        return FileError(path, "cannot write: " + reason);
    }
    return CommitFile(temporary, path);
}

std::string OutputPathIn(const std::string& dir, const std::string& input, const std::string& extension)
{
    std::filesystem::path stem = std::filesystem::path(input).stem();
    return (std::filesystem::path(dir) / stem).string() + extension;
}

int RunBatch(const std::vector<std::string>& inputs, const std::string& dir, const std::string& extension,
             const std::function<Status(const std::string&, const std::string&)>& convert)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return Report(FileError(dir, "cannot create the folder: " + error.message()));
    int exit_code = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        ShowProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(inputs.size()), inputs[i]);
        Status status = convert(inputs[i], OutputPathIn(dir, inputs[i], extension));
        if (!status.Ok()) {
            if (exit_code == 0) exit_code = status.exit_code;
            Report(status);
        }
    }
    ClearProgress();
    return exit_code;
}

void ShowProgress(int64_t done, int64_t total, const std::string& name)
{
    if (!isatty(STDERR_FILENO)) return;
    std::fprintf(stderr, "\r\033[K[%lld/%lld] %s", static_cast<long long>(done), static_cast<long long>(total),
                 name.c_str());
    std::fflush(stderr);
    progress_shown = true;
}

void ClearProgress()
{
    if (!progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progress_shown = false;
}

}  // namespace korvax::tool
