// The one-line reports, and the progress line of a batch.
#include "reports.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace korvax::tool {
namespace {

// True while a progress or activity line stands on the terminal. Read and written under
// terminal_mutex.
bool progress_shown = false;
bool quiet = false;
// One pointer per thread, so a worker can hold its own lines while other threads go on printing.
thread_local HeldMessages* held_messages = nullptr;
// The progress line is written by an activity line's thread too.
std::mutex terminal_mutex;

// The caller must hold terminal_mutex; it is not recursive, so taking it here again would
// deadlock.
void ClearLocked()
{
    if (!progress_shown) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progress_shown = false;
}

void Emit(FILE* stream, std::string line)
{
    // A held line keeps its stream and never touches the terminal, so neither the lock nor the
    // erasing is needed.
    if (held_messages != nullptr) return void(held_messages->lines.emplace_back(stream, std::move(line)));
    // Held over both the erasing and the printing, so that no activity tick can draw a line
    // between them.
    std::lock_guard<std::mutex> lock(terminal_mutex);
    ClearLocked();
    std::fputs(line.c_str(), stream);
}

constexpr int64_t ACTIVITY_AFTER_MS = 1000;
constexpr int64_t ACTIVITY_EVERY_MS = 250;

int64_t ActivityDelay()
{
    const char* text = std::getenv("KORVAX_PROGRESS_AFTER_MS");
    if (text == nullptr || *text == '\0') return ACTIVITY_AFTER_MS;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Unless the whole text is a number from 0 to 60000, the default stands: "250" gives 250,
    // while "250ms" and "70000" give 1000.
    return *end == '\0' && value >= 0 && value <= 60000 ? value : ACTIVITY_AFTER_MS;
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
    // Goes through Emit, so this thread must have called HoldMessages(nullptr) first, or the lines
    // would be held again.
    for (const auto& [stream, line] : messages.lines) Emit(stream, line);
}

void ShowProgress(int64_t done, int64_t total, const std::string& name)
{
    if (quiet || !isatty(STDERR_FILENO)) return;
    std::lock_guard<std::mutex> lock(terminal_mutex);
    std::fprintf(stderr, "\r\033[K[%lld/%lld] %s", static_cast<long long>(done), static_cast<long long>(total),
                 name.c_str());
    std::fflush(stderr);
    progress_shown = true;
}

void ClearProgress()
{
    std::lock_guard<std::mutex> lock(terminal_mutex);
    ClearLocked();
}

struct ActivityLine::Ticker {
    std::string what;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Guards done. Run keeps it while Show takes terminal_mutex, so code holding terminal_mutex
    // must not wait for this one.
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;

    void Show()
    {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        std::lock_guard<std::mutex> lock(terminal_mutex);
        std::fprintf(stderr, "\r\033[Kkorvax: %s ... %lld s", what.c_str(), static_cast<long long>(seconds));
        std::fflush(stderr);
        progress_shown = true;
    }
    void Run(int64_t delay_ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // True means the job ended within the delay: no line is ever drawn. The predicate also
        // covers spurious wake-ups.
        if (wake.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return done; })) return;
        do {
            Show();
        } while (!wake.wait_for(lock, std::chrono::milliseconds(ACTIVITY_EVERY_MS), [this] { return done; }));
    }
};

ActivityLine::ActivityLine(std::string what)
{
    if (quiet || !isatty(STDERR_FILENO)) return;
    const int64_t delay = ActivityDelay();
    ticker = new Ticker;
    ticker->what = std::move(what);
    // With no delay the first line is shown before the job starts, so that
    // it is there however short the job.
    if (delay == 0) ticker->Show();
    // With delay 0 the constructor has already drawn the first line, so the thread waits one
    // regular interval before the next.
    ticker->thread = std::thread([t = ticker, delay] { t->Run(delay == 0 ? ACTIVITY_EVERY_MS : delay); });
}

ActivityLine::~ActivityLine()
{
    if (ticker == nullptr) return;
    {
        // Setting done under the mutex keeps the wake-up from falling between the thread's test of
        // done and its sleep.
        std::lock_guard<std::mutex> lock(ticker->mutex);
        ticker->done = true;
    }
    ticker->wake.notify_one();
    // The join comes before the delete because the thread uses the ticker, and before
    // ClearProgress because a late tick would redraw the line.
    ticker->thread.join();
    delete ticker;
    ClearProgress();
}

}  // namespace korvax::tool
