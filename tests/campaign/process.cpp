/*
 * Starts a program, polls for its end under a time bound, and returns how it ended with the start
 * of its output. Both streams go to files rather than pipes, so a program that writes a lot cannot
 * stall on a full pipe while the loop sleeps. The files are read back after the child has been
 * reaped.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char** environ;

namespace korvax::campaign {
namespace {

std::string ReadStart(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was read; a file that cannot be opened gives an empty string.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                         double bound_seconds)
{
    ProcessResult result;
    const std::string out_path = folder + "/stdout.txt", err_path = folder + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    // The pointers borrow from program and args, which outlive the spawn call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        result.err = "cannot start " + program;
        return result;
    }
    // Polls rather than blocks, so that the watchdog needs no second thread:
    // 1 ms at first, then up to 20 ms between looks.
    int status = 0;
    long pause_ns = 1000000;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The flag makes the kill happen once. The loop then goes on until waitpid reaps the
        // child, so no zombie is left and status holds the signal.
        if (!result.timed_out && elapsed > bound_seconds) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        if (pause_ns < 20000000) pause_ns += pause_ns / 2;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At most one of these two applies, and the other field keeps its default.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = ReadStart(out_path);
    result.err = ReadStart(err_path);
    return result;
}

}  // namespace korvax::campaign
