// korvax_campaign: the randomized round-trip campaign. Cases are drawn from
// seeds (every case from its run's seed and its index), run against the
// tool under a watchdog, each in a process of its own so that a crash ends
// only its case, and a failure is shrunk and reported with its seed, its
// option set and the exact commands.
//
//   korvax_campaign --tool PATH [--seeds A,B,...] [--fresh] [--cases N] [--seconds T]
//                   [--first I] [--jobs J] [--work DIR] [--keep] [--no-shrink]
//                   [--strict] [--refusals] [--margins FILE] [--watchdog-scale X]
//   korvax_campaign --tool PATH --case 'seed=... w=... ...'   (one case, its files kept)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "case.h"
#include "known_faults.h"
#include "picture.h"
#include "promises.h"
#include "random.h"
#include "shrink.h"

namespace korvax::campaign {
namespace {

// What the command line asked for. A positive seconds overrides cases, first moves the starting
// index for both, and shared, work and margins stay empty when not given, which the code below
// takes as "use the default" or "off".
struct Options {
    std::string tool;
    std::vector<uint64_t> seeds;
    bool fresh = false;
    int64_t cases = 100;  // per seed
    double seconds = 0;  // per seed, instead of a count
    int64_t first = 0;
    int32_t jobs = 1;
    std::string work;
    bool keep = false, shrink = true, strict = false, refusals = false;
    std::string margins;
    double watchdog_scale = 1.0;
    std::string replay;
    std::string shared;
};

// Always 18 characters, zero-padded (1 becomes 0x0000000000000001), in a form ParseSeed reads
// back, so a seed copied from the output can go straight into --seeds.
std::string Hex(uint64_t v)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Base 0 lets the prefix choose the base: 10 is ten, 0x10 is sixteen and 010 is eight. Text that
// is no number gives 0.
uint64_t ParseSeed(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// Exit code 2 keeps a bad invocation apart from 1, which means that a case failed.
int Usage(const char* why)
{
    std::fprintf(stderr, "korvax_campaign: %s\n(see the head of tests/campaign/main.cpp for the options)\n", why);
    return 2;
}

// Reads words left to right; a repeated option overwrites its earlier value, except that --seeds
// and --seed add to the list. Returns false with error set at the first word that cannot be used.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next word and advances i past it, so the loop does not read the value as an
        // option. At the end of the line it can only set error and return an empty string; the
        // test after the chain then stops the parse.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return "";
            }
            return argv[++i];
        };
        if (a == "--tool") o.tool = value();
        else if (a == "--seeds" || a == "--seed") {
            std::stringstream list(value());
            for (std::string s; std::getline(list, s, ',');) o.seeds.push_back(ParseSeed(s));
        } else if (a == "--fresh") o.fresh = true;
        else if (a == "--cases") o.cases = std::atoll(value().c_str());
        else if (a == "--seconds") o.seconds = std::atof(value().c_str());
        else if (a == "--first") o.first = std::atoll(value().c_str());
        else if (a == "--jobs") o.jobs = std::max(1, std::atoi(value().c_str()));
        else if (a == "--work") o.work = value();
        else if (a == "--keep") o.keep = true;
        else if (a == "--no-shrink") o.shrink = false;
        else if (a == "--strict") o.strict = true;
        else if (a == "--refusals") o.refusals = true;
        else if (a == "--margins") o.margins = value();
        else if (a == "--watchdog-scale") o.watchdog_scale = std::atof(value().c_str());
        else if (a == "--case") o.replay = value();
        else if (a == "--shared") o.shared = value();
        else {
            error = "unknown option " + a;
            return false;
        }
        if (!error.empty()) return false;
    }
    if (o.tool.empty()) {
        error = "--tool PATH is needed";
        return false;
    }
    return true;
}

// The shared photos: --shared, else KORVAX_SHARED, else the folder the
// build was configured with.
std::string SharedFolder(const Options& o)
{
    // An empty environment variable counts as unset, so the build's folder still applies. The
    // result may be empty, which main handles.
    if (!o.shared.empty()) return o.shared;
    if (const char* env = std::getenv("KORVAX_SHARED"); env != nullptr && *env) return env;
#ifdef KORVAX_SHARED_DIR
    return KORVAX_SHARED_DIR;
#else
    return "";
#endif
}

// Removes a case's files; a failure (a file still being written by a tool
// process that outlived its case) leaves them, and the run goes on.
void RemoveFolder(const std::string& path)
{
    std::error_code ignored;
    // remove_all also takes a single file, which is how RunSeed drops a .report file, and a path
    // that does not exist is no error.
    std::filesystem::remove_all(path, ignored);
}

// What one case's process hands back.
struct Report {
    // Filled by RunOne in the case's process and carried to the parent through a file. verdict and
    // check must each stay on one line, since ReadReport takes them by line; for KNOWN, check
    // holds the fault's name, which becomes the key in the tally.
    std::string verdict;  // PASS, REFUSED, FAIL, KNOWN
    std::string check;
    std::string text;  // printed as it is
    double margin = 0;
    bool has_margin = false;
    double psnr = 0;
    int64_t file_bytes = 0;
};

// Shared layout for a failure's text: head says which case it is, and the option set is in the
// form that --case accepts.
std::string Describe(const char* head, const Case& c, const Outcome& o)
{
    std::string text = std::string(head) + ": " + o.check + ": " + o.detail + "\n";
    text += "  option set: " + CaseText(c) + "\n";
    text += "  command:    " + o.command + "\n";
    return text;
}

// Runs case index of seed (or the given case) and writes its report.
Report RunOne(const Case& c, const std::string& label, const Options& opt, const Environment& env,
              const std::string& folder)
{
    Report report;
    // Everything the parent needs must end up in the report, because this normally runs in a
    // forked process whose memory is lost when it exits.
    const Outcome o = RunCase(c, env, folder);
    report.check = o.check;
    report.margin = o.quality_margin;
    report.has_margin = o.has_margin;
    report.psnr = o.psnr;
    report.file_bytes = o.file_bytes;
    if (o.verdict == Verdict::PASS) report.verdict = "PASS";
    if (o.verdict == Verdict::REFUSED) {
        report.verdict = "REFUSED";
        // Refusals are counted either way; --refusals only decides whether each one is printed.
        if (opt.refusals) report.text = "REFUSED " + label + ": " + o.detail + "\n  option set: " + CaseText(c) + "\n";
    }
    if (o.verdict != Verdict::FAIL) return report;
    // With --strict nothing is looked up, so a case that shows a known fault goes on to be
    // reported, shrunk and counted as a failure.
    const KnownFault* known = opt.strict ? nullptr : MatchKnownFault(c, o);
    if (known != nullptr) {
        report.verdict = "KNOWN";
        report.check = known->name;
        report.text = "KNOWN " + std::string(known->name) + " (" + known->what + ") in " + label + ": " + o.check +
                      ": " + o.detail.substr(0, 300) + "\n  command: " + o.command + "\n";
        // Returning here keeps known faults out of the shrinking below, which would spend time on
        // something already filed.
        return report;
    }
    report.verdict = "FAIL";
    report.text = Describe(("FAIL " + label).c_str(), c, o);
    if (opt.shrink) {
        int32_t attempt = 0;
        // Three minutes of shrinking at most: a slow case's candidates are
        // slow too, and the run goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        // Each candidate gets a folder of its own, such as case-7-shrink-0, deleted as soon as its
        // outcome is known. Past the deadline a candidate is not run and gets a default Outcome;
        // the clock is only read between candidates, so one already started runs to its end.
        const ShrinkResult s = Shrink(c, o, [&](const Case& candidate) {
            if (std::chrono::steady_clock::now() > deadline) return Outcome{};
            const std::string place = folder + "-shrink-" + std::to_string(attempt++);
            Outcome r = RunCase(candidate, env, place);
            RemoveFolder(place);
            return r;
        }, 300);
        if (s.steps > 0) {
            report.text += "  shrunk in " + std::to_string(s.steps) + " steps (" + std::to_string(s.runs) +
                           " cases tried) to: " + s.outcome.check + ": " + s.outcome.detail + "\n";
            report.text += "  option set: " + CaseText(s.smallest) + "\n";
            report.text += "  command:    " + s.outcome.command + "\n";
        }
        report.text += "  replay:     korvax_campaign --tool " + opt.tool + " --case '" + CaseText(s.smallest) + "'\n";
    }
    return report;
}

// Layout: verdict line, check line, one line with the margin flag, margin, PSNR and file size,
// then the text as it is. A pass may read "PASS", an empty line, "1 2.5 41.3 9120". ReadReport
// must change together with this. Capping at 999 matters because stream extraction does not read
// "inf" back.
void WriteReport(const std::string& path, const Report& r)
{
    std::ofstream out(path, std::ios::binary);
    // An exact decode's infinite figures are written as 999.
    out << r.verdict << "\n" << r.check << "\n" << (r.has_margin ? 1 : 0) << " " << std::min(r.margin, 999.0) << " "
        << std::min(r.psnr, 999.0) << " " << r.file_bytes << "\n" << r.text;
}

// A file that cannot be read leaves verdict empty, and RunSeed counts that as a failure rather
// than losing the case.
Report ReadReport(const std::string& path)
{
    Report r;
    std::ifstream in(path, std::ios::binary);
    std::getline(in, r.verdict);
    std::getline(in, r.check);
    int has = 0;
    in >> has >> r.margin >> r.psnr >> r.file_bytes;
    r.has_margin = has != 0;
    std::string rest;
    // Extraction stops before the newline after the file size; this takes it, so the text does not
    // start with an empty line.
    std::getline(in, rest);
    r.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

// Totals over all seeds. Each finished case adds one to run and one to a single other counter; the
// maps split refusals by check and known faults by name.
struct Tally {
    int64_t run = 0, passed = 0, refused = 0, known = 0, failed = 0;
    std::map<std::string, int64_t> refusals, knowns;
};

// Runs the case in this process, without a fork, known-fault matching or shrinking, so a known
// fault shows as a plain FAIL and a crash ends the program itself. A refusal exits with 0, as in a
// campaign.
int ReplayOne(const Options& opt, const Environment& env)
{
    Case c;
    std::string error;
    if (!ParseCase(opt.replay, c, error)) return Usage(("--case: " + error).c_str());
    const std::string folder = env.work + "/replay";
    const Outcome o = RunCase(c, env, folder);
    const char* verdict = o.verdict == Verdict::PASS ? "PASS" : o.verdict == Verdict::REFUSED ? "REFUSED" : "FAIL";
    std::printf("%s%s%s\n  option set: %s\n  command:    %s\n  files in:   %s\n", verdict,
                o.check.empty() ? "" : (": " + o.check).c_str(), o.detail.empty() ? "" : (": " + o.detail).c_str(),
                CaseText(c).c_str(), o.command.c_str(), folder.c_str());
    if (o.has_margin) std::printf("  quality:    %.2f dB above the floor\n", o.quality_margin);
    return o.verdict == Verdict::FAIL ? 1 : 0;
}

// The parent's record of a forked case. It keeps the Case itself because a child that crashes
// leaves no report, and the failure text is then built from here.
struct Running {
    pid_t pid;
    Case c;
    std::string folder, label;
    std::chrono::steady_clock::time_point start;
};

// Runs cases first, first + 1, ... of seed, jobs at a time, until count
// cases ran or seconds passed.
void RunSeed(uint64_t seed, const Options& opt, const Environment& env, Tally& tally, std::FILE* margins)
{
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::vector<Running> running;
    int64_t next = opt.first;
    // By count, --first 200 --cases 100 covers 200 to 299. By time, the limit only stops new
    // launches: cases already running are still waited for, so a run can last longer than asked.
    auto more = [&] { return opt.seconds > 0 ? elapsed() < opt.seconds : next < opt.first + opt.cases; };
    while (more() || !running.empty()) {
        while (more() && int32_t(running.size()) < opt.jobs) {
            const int64_t index = next++;
            // The case depends on the seed, the index and the number of photos, not on jobs or
            // timing, so --first 40 --cases 1 draws case 40 again if the same photos are there.
            const Case c = DrawCase(CaseSeed(seed, uint64_t(index)), int32_t(env.photos.size()));
            const std::string folder = env.work + "/case-" + std::to_string(index);
            const std::string label = "case " + std::to_string(index) + " of seed " + Hex(seed);
            // fork copies unwritten stdio buffers into the child; emptying stdout first leaves no
            // pending text there to be printed twice.
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) {
                WriteReport(folder + ".report", RunOne(c, label, opt, env, folder));
                // Leaves without flushing stdio or returning into the parent's loop. The child
                // also holds a copy of the margins buffer, whose rows a normal exit would write a
                // second time. The report is already on disk, as WriteReport's stream closes when
                // it returns.
                std::_Exit(0);
            }
            running.push_back({pid, c, folder, label, std::chrono::steady_clock::now()});
        }
        int status = 0;
        // Blocks until whichever case ends first, so with several jobs reports print in order of
        // completion, not of index.
        const pid_t done = waitpid(-1, &status, 0);
        for (size_t i = 0; i < running.size(); ++i) {
            if (running[i].pid != done) continue;
            // Copied before the erase, which moves later entries into this slot.
            const Running r = running[i];
            running.erase(running.begin() + long(i));
            Report report;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                report = ReadReport(r.folder + ".report");
            } else {
                // The case's own process died: the in-process decode or
                // encode crashed (the tool runs in processes of its own).
                report.verdict = "FAIL";
                // status is the raw wait status, not an exit code: on Linux a segmentation fault
                // shows as 11, or 139 with a core dump, and an exit code of 3 as 768.
                report.text = "FAIL " + r.label + ": crash: the case's process ended with status " +
                              std::to_string(status) + " (the C++ interface's encode or decode)\n  option set: " +
                              CaseText(r.c) + "\n  replay:     korvax_campaign --tool " + opt.tool + " --case '" +
                              CaseText(r.c) + "'\n";
            }
            tally.run++;
            if (report.verdict == "PASS") tally.passed++;
            if (report.verdict == "REFUSED") tally.refused++, tally.refusals[report.check]++;
            if (report.verdict == "KNOWN") tally.known++, tally.knowns[report.check]++;
            // An empty verdict means that the report could not be read back.
            if (report.verdict == "FAIL" || report.verdict.empty()) tally.failed++;
            if (!report.text.empty()) std::fputs(report.text.c_str(), stdout);
            // Columns: dB above the floor, PSNR, bits per coded sample, option set. A 64 x 50
            // picture with 3 coded components has 9600 samples, so a 1200-byte file gives 8 * 1200
            // / 9600 = 1.0. The coded count is used because the frame path can change the number
            // of components.
            if (margins != nullptr && report.has_margin)
                std::fprintf(margins, "%.3f\t%.3f\t%.4f\t%s\n", report.margin, report.psnr,
                             8.0 * double(report.file_bytes) / double(r.c.Pixels() * r.c.CodedComponents()),
                             CaseText(r.c).c_str());
            RemoveFolder(r.folder + ".report");
            // --keep spares only failed cases; the folders of all others go at once, so disk use
            // does not grow with the length of the run.
            if (!(opt.keep && report.verdict == "FAIL")) RemoveFolder(r.folder);
            std::fflush(stdout);
        }
    }
    // next is one past the last index launched. In a timed run this line is where the reached
    // range can be seen.
    std::printf("seed %s: cases %lld to %lld in %.1f s\n", Hex(seed).c_str(), static_cast<long long>(opt.first),
                static_cast<long long>(next - 1), elapsed());
}

}  // namespace
}  // namespace korvax::campaign

// Sets up the environment that the cases share, then either replays one case or runs the seeds one
// after another. Exit code 0 means that no case failed, 1 that some did, 2 that the setup was
// refused.
int main(int argc, char** argv)
{
    using namespace korvax::campaign;
    Options opt;
    std::string error;
    if (!ParseOptions(argc, argv, opt, error)) return Usage(error.c_str());
    Environment env;
    env.tool = std::filesystem::absolute(opt.tool).string();
    env.watchdog_scale = opt.watchdog_scale;
    const std::string shared = SharedFolder(opt);
    // An empty folder is passed on as empty; adding the suffix would turn it into /bench at the
    // root of the file system.
    env.photos = LoadPhotos(shared.empty() ? "" : shared + "/bench");
    if (env.photos.empty())
        std::printf("campaign: no photos in %s/bench (set KORVAX_SHARED): photo crops are replaced by texture\n",
                    shared.c_str());
    bool own_work = false;
    if (opt.work.empty()) {
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvax-campaign-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return Usage("cannot make a work folder");
        opt.work = pattern;
        // Only a temporary folder made here is ever deleted at the end; one named with --work
        // stays, as does any folder under --keep or --case.
        own_work = !opt.keep && opt.replay.empty();
    }
    std::filesystem::create_directories(opt.work);
    env.work = opt.work;
    if (!opt.replay.empty()) return ReplayOne(opt, env);

    if (opt.fresh) {
        std::random_device device;
        // random_device yields 32 bits a call: one call fills the upper half and another the
        // lower, and the clock is mixed in over both. The seed is printed below because it is the
        // only way to draw the same cases again.
        opt.seeds.push_back((uint64_t{device()} << 32) ^ device() ^
                            uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::printf("campaign: fresh seed %s\n", Hex(opt.seeds.back()).c_str());
    }
    // Seed 1 is used only when neither --seeds nor --fresh supplied one, so a plain run draws the
    // same cases each time. --fresh adds its seed to those listed.
    if (opt.seeds.empty()) opt.seeds.push_back(1);
    std::string seeds;
    for (uint64_t seed : opt.seeds) {
        if (!seeds.empty()) seeds += ',';
        seeds += Hex(seed);
    }
    if (opt.seconds > 0)
        std::printf("campaign: seeds %s, cases from %lld for %.0f s each, %d jobs\n", seeds.c_str(),
                    static_cast<long long>(opt.first), opt.seconds, opt.jobs);
    else
        std::printf("campaign: seeds %s, cases %lld to %lld of each, %d jobs\n", seeds.c_str(),
                    static_cast<long long>(opt.first), static_cast<long long>(opt.first + opt.cases - 1), opt.jobs);
    // Opened once for all seeds, replacing an earlier file of that name. The forked children
    // inherit the stream but must not write to it.
    std::FILE* margins = opt.margins.empty() ? nullptr : std::fopen(opt.margins.c_str(), "w");
    Tally tally;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t seed : opt.seeds) RunSeed(seed, opt, env, tally, margins);
    if (margins != nullptr) std::fclose(margins);
    if (own_work) RemoveFolder(opt.work);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("campaign: %lld cases in %.1f s on %d jobs: %lld refused with a reason naming the option",
                static_cast<long long>(tally.run), seconds, opt.jobs, static_cast<long long>(tally.refused));
    for (const auto& [name, count] : tally.refusals) std::printf(" (%s: %lld)", name.c_str(), static_cast<long long>(count));
    std::printf(", %lld known faults", static_cast<long long>(tally.known));
    for (const auto& [name, count] : tally.knowns) std::printf(" (%s: %lld)", name.c_str(), static_cast<long long>(count));
    // Refusals count as passed here and known faults as skipped: 90 passes, 5 refusals and 3 known
    // faults print as 95 passed, 0 failed, 3 skipped, and the exit code is 0.
    std::printf("\ncampaign: %lld passed, %lld failed, %lld skipped\n",
                static_cast<long long>(tally.passed + tally.refused), static_cast<long long>(tally.failed),
                static_cast<long long>(tally.known));
    return tally.failed == 0 ? 0 : 1;
}
