// Batches: every input's output in a folder, several codec contexts at once.
#include "batches.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "arguments.h"
#include "file_replacing.h"

namespace korvax::tool {

std::string OutputPathIn(const std::string& dir, const std::string& input, const std::string& extension)
{
    std::filesystem::path stem = std::filesystem::path(input).stem();
    return (std::filesystem::path(dir) / stem).string() + extension;
}

int RunBatch(const std::vector<std::string>& inputs, const std::string& dir, const std::string& extension,
             const std::function<Status(const std::string&, const std::string&)>& convert)
{
    // Two inputs of one name would write one output over the other: the
    // batch is refused before anything is written.
    std::vector<std::string> outputs;
    std::map<std::string, std::string> first_input;
    for (const std::string& input : inputs) {
        if (input == STANDARD_STREAM) return Report(UsageError("-o DIR takes files, not standard input"));
        outputs.push_back(OutputPathIn(dir, input, extension));
        auto [at, added] = first_input.emplace(outputs.back(), input);
        if (!added)
            return Report(UsageError(input + " and " + at->second + " would both be written to " + outputs.back() +
                                     ": nothing written"));
    }
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return Report(FileError(dir, "cannot create the folder: " + error.message()));
    const std::vector<Status> statuses = ConvertSpread(inputs, outputs, convert);
    int exit_code = 0;
    for (const Status& status : statuses) {
        // The first failure's code; a partial picture's only when nothing failed.
        if (!status.Ok() && (exit_code == 0 || (exit_code == EXIT_PARTIAL && status.exit_code != EXIT_PARTIAL)))
            exit_code = status.exit_code;
    }
    ClearProgress();
    return exit_code;
}

std::vector<Status> ConvertSpread(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                                  const std::function<Status(const std::string&, const std::string&)>& convert)
{
    const size_t n = inputs.size();
    std::vector<Status> statuses(n);
    // The threads the tool may use (--threads, KORVAX_THREADS or the
    // hardware's), as a codec resolves them.
    const size_t total = static_cast<size_t>(Threads(*CreateToolCodec()));
    const size_t contexts = std::min(n, total);
    auto run = [&](size_t i) {
        try {
            statuses[i] = convert(inputs[i], outputs[i]);
        } catch (const std::bad_alloc&) {
            statuses[i] = FileError(inputs[i], "out of memory");
        }
        if (!statuses[i].Ok()) Report(statuses[i]);
    };
    if (contexts <= 1) {
        for (size_t i = 0; i < n; ++i) {
            ShowProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(n), inputs[i]);
            run(i);
        }
        return statuses;
    }
    // Several contexts at once, each taking the next file and its share of
    // the threads; this thread prints each file's messages once the files
    // before it have printed theirs.
    std::vector<HeldMessages> messages(n);
    std::vector<char> finished(n, 0);
    std::mutex mutex;
    std::condition_variable progress;
    size_t next = 0;
    auto context = [&](size_t share) {
        SetContextThreads(static_cast<int32_t>(share));
        for (;;) {
            size_t i = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (next == n) return;
                i = next++;
            }
            HoldMessages(&messages[i]);
            run(i);
            HoldMessages(nullptr);
            std::lock_guard<std::mutex> lock(mutex);
            finished[i] = 1;
            progress.notify_one();
        }
    };
    std::vector<std::thread> running;
    for (size_t k = 0; k < contexts; ++k) {
        const size_t share = total / contexts + (k < total % contexts ? 1 : 0);
        try {
            running.emplace_back(context, share);
        } catch (const std::system_error&) {
            if (running.empty()) {
                context(total);  // no thread to be had: every file here
                break;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            progress.wait(lock, [&] { return finished[i] != 0; });
        }
        PrintHeld(messages[i]);
        ShowProgress(static_cast<int64_t>(i + 1), static_cast<int64_t>(n), inputs[i]);
    }
    for (std::thread& thread : running) thread.join();
    return statuses;
}

}  // namespace korvax::tool
