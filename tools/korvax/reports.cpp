// The one-line reports, and the progress line of a batch.
#include "reports.h"

#include <unistd.h>

namespace korvax::tool {
namespace {

bool progress_shown = false;
bool quiet = false;
thread_local HeldMessages* held_messages = nullptr;

void Emit(FILE* stream, std::string line)
{
    if (held_messages != nullptr) return void(held_messages->lines.emplace_back(stream, std::move(line)));
    ClearProgress();
    std::fputs(line.c_str(), stream);
}

}  // namespace

int Report(const Status& status)
{
    Emit(stderr, status.file.empty() ? "korvax: " + status.message + "\n"
                                     : "korvax: " + status.file + ": " + status.message + "\n");
    return status.exit_code;
}

void Warn(const std::string& file, const std::string& message)
{
    Emit(stderr, "korvax: " + file + ": warning: " + message + "\n");
}

void SetQuiet(bool on) { quiet = on; }

void Say(const std::string& line)
{
    if (quiet) return;
    Emit(stdout, line + "\n");
}

void HoldMessages(HeldMessages* held) { held_messages = held; }

void PrintHeld(const HeldMessages& messages)
{
    for (const auto& [stream, line] : messages.lines) Emit(stream, line);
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
