// The korvax tool run as a program, the way a person or a script uses it:
// arguments, exit codes, the one-line messages, and the files it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/encode_parameters.h"
#include "cli.h"
#include "codestream_info.h"
#include "encode_options_parse.h"
#include "image_io.h"
#include "korvax/decode.h"
#include "own_encode.h"
#include "paged_file.h"
#include "test_picture.h"
#include "test_support.h"

namespace korvax::tool {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool as a child process and checks what it leaves behind: exit code,
// captured text and files. A test writes inputs into its own folder, calls Run or Shell, then
// reads the results back and compares samples or whole files. Pictures come from Frame and Noise,
// which are deterministic, so an expected raster can be rebuilt at the point of comparison. The
// exit codes checked are 0 for success, 1 for bad usage, 2 for file errors and 3 for images that
// are damaged or refused. A few tests also call the library's own functions directly.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Wraps an argument in single quotes for the shell. A quote inside it closes the string, adds an
// escaped quote and opens the string again, so a'b becomes 'a'\''b'. Spaces and empty arguments
// thus reach the tool as one word.
std::string Quote(const std::string& arg)
{
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A file that cannot be opened gives an empty string, because the stream iterators then start at
// their end. A missing file and an empty one look the same here; tests that need the difference
// ask fs::exists.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test works in a folder of its own, removed afterwards.
class Cli : public ::testing::Test {
protected:
    // The process id and the test name keep the folders of tests running at the same time apart. A
    // left-over folder of that name is removed first, since process ids are reused and the checks
    // for absent outputs need an empty start.
    void SetUp() override
    {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("korvax-cli-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Goes through the shell so that both output streams land in files, which are read after the
    // tool has ended. The next Run overwrites those files. Standard input is /dev/null, so a
    // command that reads it sees the end at once instead of waiting for a terminal.
    ToolRun Run(const std::vector<std::string>& args) const
    {
        std::string command = Quote(KORVAX_CLI);
        for (const std::string& a : args) command.append(" ").append(Quote(a));
        fs::path out = dir_ / ".stdout";
        fs::path err = dir_ / ".stderr";
        command.append(" >").append(Quote(out.string())).append(" 2>").append(Quote(err.string()));
        command.append(" </dev/null");
        int status = std::system(command.c_str());
        ToolRun run;
        // std::system returns a wait status, not the exit code, so it has to be unpacked first. If
        // the shell itself did not exit normally the result is -1, which no test expects; a tool
        // killed by a signal is usually reported by the shell as 128 plus the signal's number.
        run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadText(out);
        run.err = ReadText(err);
        return run;
    }

    // A shell command line run in the test's folder, for pipes and
    // redirections.
    int Shell(const std::string& line) const
    {
        // The && keeps the line from running in the wrong folder when cd fails. In a list such as
        // a & b, it would bind just the first command, and b would run outside the folder; callers
        // that use & put their list in braces for this reason.
        int status = std::system(("cd " + Quote(dir_.string()) + " && " + line).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Set by SetUp and deleted with its contents by TearDown. The names .stdout and .stderr inside
    // it belong to Run.
    fs::path dir_;
};

// STEM-K.pgx, the file of component k.
std::string ComponentFile(const std::string& stem, int k) { return stem + "-" + std::to_string(k) + ".pgx"; }

// The test picture, 640 x 480 by default, of channels channels (grey,
// grey and alpha, RGB, RGB and alpha) of bit_depth bits.
Raster Frame(int32_t channels, int32_t bit_depth, int32_t width = 640, int32_t height = 480)
{
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    r.bit_depth = bit_depth;
    r.maxval = (1 << bit_depth) - 1;
    const std::vector<uint16_t> samples = pictures::TestPicture({width, height, channels, bit_depth});
    r.samples.assign(samples.begin(), samples.end());
    return r;
}

// The extension picks the format: a PNG name goes through EncodePng, other names are written as
// PNM. A failed ASSERT_TRUE returns from this helper, not from the calling test, so the caller
// goes on without the file and fails at a later step.
void WriteImage(const std::string& path, const Raster& raster)
{
    std::vector<uint8_t> bytes;
    std::string error;
    if (FormatFromName(path) == ImageFormat::PNG)
        ASSERT_TRUE(EncodePng(raster, bytes, error)) << error;
    else
        bytes = EncodePnm(raster);
    WriteBytes(path, bytes);
}

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot return a value from a function. After a
// failed decode the failure is recorded and the raster is still returned, so a caller must not
// take its size for granted.
Raster ReadImage(const std::string& path)
{
    Raster raster;
    std::string error;
    EXPECT_TRUE(DecodeImage(test::ReadFileBytes(path), raster, error)) << path << ": " << error;
    return raster;
}

TEST_F(Cli, HelpVersionAndUsageErrors)
{
    ToolRun run = Run({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out.rfind("usage: korvax [-q]", 0), 0u) << run.out;
    for (const char* command : {"encode", "decode", "info", "export", "import", "demo"}) {
        run = Run({command, "--help"});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_EQ(run.out.rfind(std::string("usage: korvax ") + command, 0), 0u) << run.out;
    }
    run = Run({"--version"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Version 2.2 Release\n");

    const struct {
        std::vector<std::string> args;
        const char* message;
    } usage_errors[] = {
        {{}, "usage: korvax [-q]"},
        {{"-q"}, "no command after -q"},
        {{"transcode"}, "unknown command 'transcode'"},
        {{"encode", "a.png"}, "encode needs an INPUT and an OUTPUT"},
        {{"encode", "a.png", "b.kvx", "--rate", "fast"}, "--rate expects a whole number"},
        {{"encode", "a.png", "b.kvx", "--rate", "0"}, "--rate 0: rates of 1 to 2^31 - 1"},
        {{"encode", "a.png", "b.kvx", "--bits", "17"}, "--bits expects a whole number from 1 to 16"},
        {{"encode", "a.png", "b.kvx", "--bpp", "1,0.5"}, "--bpp 1,0.5: bits per pixel that do not fall"},
        {{"encode", "a.png", "b.kvx", "--block", "128x64"}, "--block 128x64: code-blocks of powers of two"},
        {{"encode", "a.png", "b.kvx", "--block", "48x64"}, "--block takes powers of two"},
        {{"encode", "a.png", "b.kvx", "--levels", "33"}, "--levels 33: levels 0 to 32"},
        {{"encode", "a.png", "b.kvx", "--guard-bits", "8"}, "--guard-bits 8: guard bits 0 to 7"},
        {{"encode", "a.png", "b.kvx", "--psnr", "300"}, "--psnr 300: a PSNR above 0 and at most 200 dB"},
        {{"encode", "a.png", "b.kvx", "--lossless", "--irreversible"}, "--lossless --irreversible: lossless coding"},
        {{"encode", "a.png", "b.kvx", "--order", "XYZW"}, "--order takes LRCP"},
        {{"encode", "a.png", "b.kvx", "--styles", "fast"}, "--styles takes bypass"},
        {{"encode", "a.png", "b.tif"}, "OUTPUT must end in .jp2, .j2k, .j2c, .jpc or .kvx"},
        {{"encode", "a.png", "b.jp2", "--format", "j2k"}, "--format j2k contradicts the name b.jp2"},
        {{"export", "a.kvx", "b.png"}, "OUTPUT of export must end in .j2k, .j2c, .jpc"},
        {{"import", "a.j2k", "b.j2k"}, "OUTPUT of import must end in .kvx"},
        {{"encode", "a.png", "b.kvx", "--size", "1000", "--bpp", "1"}, "exclude each other"},
        {{"encode", "a.png", "b.kvx", "--rate", "75", "--lossless"}, "exclude each other"},
        {{"encode", "a.png", "b.kvx", "--speed"}, "unknown option --speed"},
        {{"decode", "a.kvx", "b.gif"}, "OUTPUT must end in .png, .tif, .tiff"},
        {{"decode", "a.kvx", "-o", "out", "--format", "gif"}, "--format expects png"},
        {{"info"}, "info needs an INPUT"},
        {{"export", "a.kvx"}, "needs an INPUT and an OUTPUT"},
        {{"demo", "a", "b"}, "at most one DIR"},
    };
    for (const auto& c : usage_errors) {
        run = Run(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

TEST_F(Cli, LosslessRoundTripsInPngAndPnm)
{
    const struct {
        const char* extension;
        int32_t channels;
        int32_t bits;
    } cases[] = {{".png", 3, 8}, {".png", 3, 16}, {".png", 1, 8}, {".png", 1, 16},
                 {".ppm", 3, 8}, {".ppm", 3, 16}, {".pgm", 1, 8}, {".pgm", 1, 16}};
    for (const auto& c : cases) {
        std::string name = "frame-" + std::to_string(c.channels) + "-" + std::to_string(c.bits) + c.extension;
        SCOPED_TRACE(name);
        // Rebuilt per case, so the comparison at the end is against the raster that was encoded
        // and not against the file the tool read.
        Raster original = Frame(c.channels, c.bits);
        WriteImage(Path(name), original);
        ToolRun run = Run({"encode", Path(name), Path(name + ".kvx"), "--lossless"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find("640 x 480"), std::string::npos) << run.out;
        // A .pgm output would hold one channel, so grey PNM cases are decoded to .ppm to make the
        // three-channel comparison below possible. PNG cases keep their extension, as a PNG can
        // hold either.
        std::string decoded = Path("decoded" + std::string(c.extension == std::string(".pgm") ? ".ppm" : c.extension));
        run = Run({"decode", Path(name + ".kvx"), decoded});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // Grey is coded as three equal channels and comes back as RGB.
        Raster expected = ToRgb(original);
        Raster back = ReadImage(decoded);
        EXPECT_EQ(back.channels, 3);
        // Equal samples alone would not show a wrong depth: the file could hold the right numbers
        // under another maxval.
        EXPECT_EQ(back.maxval, (1 << c.bits) - 1);
        EXPECT_TRUE(back.samples == expected.samples);
    }
}

TEST_F(Cli, RateSetsTheBudgetAndBitsWidenTheSamples)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ToolRun run = Run({"encode", Path("in.png"), Path("low.kvx"), "--rate", "75"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // 75 is one bit per pixel: 640 x 480 / 8 bytes at most.
    int64_t bytes = static_cast<int64_t>(fs::file_size(Path("low.kvx")));
    // The ceiling below is 38,400 bytes. The floor catches an encode that stays within the budget
    // because it wrote little more than headers.
    EXPECT_GT(bytes, 1000);
    EXPECT_LE(bytes, 640 * 480 / 8);
    ASSERT_EQ(Run({"decode", Path("low.kvx"), Path("low.png")}).exit_code, 0);
    Raster original = Frame(3, 8);
    Raster low = ReadImage(Path("low.png"));
    double sum = 0;
    for (size_t i = 0; i < low.samples.size(); ++i) sum += std::pow(low.samples[i] - original.samples[i], 2.0);
    // With a peak of 255, 30 dB is a mean squared error of 65.025, or a typical error of about 8
    // levels per sample.
    double psnr = 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(low.samples.size())));
    EXPECT_GT(psnr, 30.0);

    run = Run({"encode", Path("in.png"), Path("wide.kvx"), "--bits", "16", "--lossless"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    run = Run({"info", Path("wide.kvx"), "--json"});
    EXPECT_NE(run.out.find("\"precision\": 16"), std::string::npos) << run.out;
    ASSERT_EQ(Run({"decode", Path("wide.kvx"), Path("wide.png")}).exit_code, 0);
    Raster wide = ReadImage(Path("wide.png"));
    ASSERT_EQ(wide.bit_depth, 16);
    // Multiplying by 257 repeats the byte in both halves, so 0x12 becomes 0x1212 and 255 becomes
    // exactly 65535. Shifting left by 8 would stop at 65280 and leave white slightly grey.
    EXPECT_EQ(wide.samples[12345], original.samples[12345] * 257);
}

// --memory-limit holds every command's codec to the bytes asked for: under
// a frame's own planes the encode and the decode are refused with the
// figures, and above them the files are those of the default limit, through
// the C interface's paths as through the C++ interface's.
TEST_F(Cli, TheMemoryLimitRefusesWithTheFigures)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.ppm"), Path("plain.kvx")}).exit_code, 0);
    ASSERT_EQ(Run({"encode", Path("in.ppm"), Path("plain.j2k"), "--tile", "128x128"}).exit_code, 0);
    for (const std::string& file : {std::string("plain.kvx"), std::string("plain.j2k")}) {
        SCOPED_TRACE(file);
        const std::vector<std::string> more =
            file == "plain.kvx" ? std::vector<std::string>{} : std::vector<std::string>{"--tile", "128x128"};
        std::vector<std::string> encode = {"encode", Path("in.ppm"), Path("limited-" + file), "--memory-limit", "64M"};
        encode.insert(encode.end(), more.begin(), more.end());
        ASSERT_EQ(Run(encode).exit_code, 0);
        EXPECT_EQ(test::ReadFileBytes(Path("limited-" + file)), test::ReadFileBytes(Path(file)));
        encode[4] = "1M";
        ToolRun run = Run(encode);
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_NE(run.err.find("beyond the codec's limits: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("memory limit of 1048576"), std::string::npos) << run.err;

        for (const char* picture : {"out.ppm", "out.pgx"}) {
            ASSERT_EQ(Run({"decode", Path(file), Path(picture), "--memory-limit", "64M"}).exit_code, 0);
            run = Run({"decode", Path(file), Path(picture), "--whole", "--memory-limit", "1M"});
            EXPECT_EQ(run.exit_code, 3) << picture;
            EXPECT_NE(run.err.find("beyond the codec's limits: "), std::string::npos) << run.err;
        }
    }
    for (const char* bad : {"0", "1023K", "2T", "lots", "-5M"}) {
        ToolRun run = Run({"decode", Path("plain.kvx"), Path("out.ppm"), "--memory-limit", bad});
        EXPECT_EQ(run.exit_code, 1) << bad;
        EXPECT_NE(run.err.find("--memory-limit expects bytes"), std::string::npos) << run.err;
    }
}

// An 8-bit PPM is coded from the file's own bytes where the C interface
// takes it, and decoded to a raster everywhere else: every path gives the
// file the same picture gives as a PNG (which always goes through a raster).
TEST_F(Cli, PpmFramesCodeLikeTheSamePictureInAPng)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    WriteImage(Path("in.ppm"), Frame(3, 8));
    const std::vector<std::vector<std::string>> cases = {
        {"out.kvx", "--rate", "75"}, {"out.kvx", "--rate", "30", "--bits", "8"}, {"out.kvx", "--rate", "75", "--bits", "16"},
        {"out.kvx", "--lossless"},   {"out.j2k", "--rate", "75"},              {"out.kvx", "--bpp", "0.5,1"}};
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        std::vector<std::vector<uint8_t>> files;
        for (const char* input : {"in.png", "in.ppm"}) {
            // Joining the input's name with the output's gives in.pngout.kvx and in.ppmout.kvx:
            // the second run does not overwrite the first one's file, and the ending still selects
            // the output format.
            std::vector<std::string> args = {"encode", Path(input), Path(input + c[0])};
            args.insert(args.end(), c.begin() + 1, c.end());
            const ToolRun run = Run(args);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            files.push_back(test::ReadFileBytes(Path(input + c[0])));
        }
        // Two empty or cut files would also be equal, so the size is checked before the
        // comparison.
        EXPECT_GT(files[1].size(), 1000u);
        EXPECT_TRUE(files[0] == files[1]) << "the PPM's file differs from the PNG's";
    }
}

// --threads says how the work is spread, never what is coded: a camera
// frame's .kvx stays the C interface's file with it (it once sent the frame
// through the C++ encoder, another file at another precision).
TEST_F(Cli, ThreadsKeepTheCameraFramePath)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    for (const std::vector<std::string>& budget : std::vector<std::vector<std::string>>{{"--rate", "75"}, {"--lossless"}}) {
        SCOPED_TRACE(testing::PrintToString(budget));
        std::vector<std::vector<uint8_t>> files;
        for (const char* threads : {"", "1", "3"}) {
            std::vector<std::string> args = {"encode", Path("in.ppm"), Path("out.kvx")};
            args.insert(args.end(), budget.begin(), budget.end());
            if (*threads != '\0') args.insert(args.end(), {"--threads", threads});
            const ToolRun run = Run(args);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            files.push_back(test::ReadFileBytes(Path("out.kvx")));
        }
        EXPECT_TRUE(files[0] == files[1]) << "--threads 1 changed the file";
        EXPECT_TRUE(files[0] == files[2]) << "--threads 3 changed the file";
    }
}

// A PPM is read from its mapped pages; a fault on them (the file cut short
// by another process: SIGBUS, sent here by hand) ends the encode as a file
// that cannot be read, with a message, not as a death by the signal. (A
// PPM of 32 MiB of planes or more is read by rows, unmapped, except for a
// PSNR search, which this one asks for to outlast the signal.)
TEST_F(Cli, AFaultOnTheMappedInputIsAFileError)
{
    WriteImage(Path("big.ppm"), Frame(3, 8, 3072, 3072));
    const std::string line = "{ KORVAX_THREADS=1 " + Quote(KORVAX_CLI) +
                             " encode big.ppm big.kvx --psnr 40 2>err.txt </dev/null & pid=$!; sleep 0.3; "
                             "kill -BUS $pid 2>/dev/null; wait $pid; echo $? >code.txt; }";
    ASSERT_EQ(Shell(line), 0);
    const std::string code = ReadText(dir_ / "code.txt");
    if (code == "0\n") GTEST_SKIP() << "the encode ended before the signal reached it";
    EXPECT_EQ(code, "2\n");  // a file error
    EXPECT_NE(ReadText(dir_ / "err.txt").find("the input file changed while it was being read"), std::string::npos);
}

// A decode reads its input as it goes: a file cut short by another program
// under the decode (here while the tool waits to write its first tile row
// into a FIFO, before it has read the last tile rows) is a file error with
// a message, not a death by a signal (a mapped file's pages past the new
// end fault), and nothing of the changed file is given as a picture. The
// order is the FIFO's: no clock.
TEST_F(Cli, AFileCutShortUnderADecodeIsAFileError)
{
    WriteImage(Path("big.ppm"), Frame(3, 8, 1024, 1024));
    ASSERT_EQ(Run({"encode", Path("big.ppm"), Path("big.j2k"), "--lossless", "--tile", "512x512"}).exit_code, 0);
    const uintmax_t size = fs::file_size(Path("big.j2k"));
    {
        PagedFile paged;
        if (!OpenPagedFile(Path("big.j2k"), paged, INT64_MAX))
            GTEST_SKIP() << "this system fills no pages on request: the tool reads its inputs whole";
    }
    for (const char* format : {"ppm", "png"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(Shell("rm -f out code.txt && cp big.j2k cut.j2k && mkfifo out"), 0);
        const std::string line = "{ ( KORVAX_THREADS=1 " + Quote(KORVAX_CLI) + " decode cut.j2k out --format " +
                                 format + " 2>err.txt </dev/null; echo $? >code.txt ) & "
                                 "exec 3<out; head -c 1 <&3 >/dev/null; truncate -s " + std::to_string(size / 2) +
                                 " cut.j2k; cat <&3 >/dev/null; exec 3<&-; wait; }";
        ASSERT_EQ(Shell(line), 0);
        EXPECT_EQ(ReadText(dir_ / "code.txt"), "2\n") << ReadText(dir_ / "err.txt");  // a file error
        EXPECT_NE(ReadText(dir_ / "err.txt").find("cut.j2k: the file changed while it was being read"),
                  std::string::npos)
            << ReadText(dir_ / "err.txt");
    }
    // The same file whole decodes, into a FIFO too.
    ASSERT_EQ(Shell("rm -f out && mkfifo out && { " + Quote(KORVAX_CLI) +
                    " decode big.j2k out --format ppm & cat out >back.ppm; wait $!; }"),
              0);
    EXPECT_TRUE(ReadImage(Path("back.ppm")).samples == Frame(3, 8, 1024, 1024).samples);
}

// A PNM file or a PNG whose planes take 32 MiB or more is coded from its
// rows, a stripe at a time: the same file as the same picture in a TIFF
// (read whole), tiled or not, lossless or at budgets, rescaled, grey and
// alpha into JP2; a PNM file that ends before its last row is a file error.
TEST_F(Cli, LargePnmAndPngFilesAreCodedFromTheirRows)
{
    struct Picture {
        const char* name;
        Raster raster;
        const char* pnm;  // the PNM file's extension, or none
    };
    const std::vector<Picture> pictures = {{"rgb", Frame(3, 8, 1700, 1700), ".ppm"},
                                           {"grey", Frame(1, 16, 3000, 2900), ".pgm"},
                                           {"grey_alpha", Frame(2, 16, 2100, 2100), nullptr}};
    for (const Picture& picture : pictures) {
        std::vector<uint8_t> tiff;
        std::string error;
        ASSERT_TRUE(EncodeTiff(picture.raster, tiff, error)) << error;
        WriteBytes(Path(std::string(picture.name) + ".tif"), tiff);
        WriteImage(Path(std::string(picture.name) + ".png"), picture.raster);
        if (picture.pnm != nullptr) WriteImage(Path(std::string(picture.name) + picture.pnm), picture.raster);
    }
    const std::vector<std::vector<std::string>> cases = {{"rgb", "out.j2k", "--lossless"},
                                                         {"rgb", "out.jp2", "--bpp", "0.5,1"},
                                                         {"rgb", "out.j2k", "--tile", "512x300", "--rate", "40"},
                                                         {"grey", "out.j2k", "--bits", "12", "--origin", "3,1"},
                                                         {"grey_alpha", "out.jp2", "--bpp", "2"}};
    for (const std::vector<std::string>& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c));
        std::vector<std::string> inputs = {c[0] + ".tif", c[0] + ".png"};
        if (c[0] != "grey_alpha") inputs.push_back(c[0] + (c[0] == "rgb" ? ".ppm" : ".pgm"));
        std::vector<std::vector<uint8_t>> files;
        for (const std::string& input : inputs) {
            std::vector<std::string> args = {"encode", Path(input), Path(input + c[1]), "--threads", "3"};
            args.insert(args.end(), c.begin() + 2, c.end());
            const ToolRun run = Run(args);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            files.push_back(test::ReadFileBytes(Path(input + c[1])));
        }
        EXPECT_GT(files[0].size(), 1000u);
        for (size_t k = 1; k < files.size(); ++k)
            EXPECT_TRUE(files[k] == files[0]) << inputs[k] << "'s file differs from the TIFF's";
    }
    std::vector<uint8_t> cut = test::ReadFileBytes(Path("rgb.ppm"));
    cut.resize(cut.size() - 5000);
    WriteBytes(Path("cut.ppm"), cut);
    const ToolRun run = Run({"encode", Path("cut.ppm"), Path("cut.j2k")});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_NE(run.err.find("the PNM file ends before its last sample"), std::string::npos) << run.err;
}

TEST_F(Cli, AlphaIsDroppedWithAWarning)
{
    WriteImage(Path("rgba.png"), Frame(4, 8));
    // Frame's fourth channel is about 0.9 of maxval and not full. With an opaque picture, blending
    // the alpha in and dropping it would give the same colours, and the test could not tell them
    // apart.
    ToolRun run = Run({"encode", Path("rgba.png"), Path("rgba.kvx"), "--lossless"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find("rgba.png: warning: the alpha channel is dropped"), std::string::npos) << run.err;
    ASSERT_EQ(Run({"decode", Path("rgba.kvx"), Path("rgb.ppm")}).exit_code, 0);
    EXPECT_TRUE(ReadImage(Path("rgb.ppm")).samples == ToRgb(Frame(4, 8)).samples);
}

TEST_F(Cli, OtherSizesAndUnreadableInputs)
{
    // Sizes the C interface does not take go through the library's encoder.
    WriteImage(Path("small.png"), Frame(3, 8, 321, 239));
    ToolRun run = Run({"encode", Path("small.png"), Path("small.kvx"), "--lossless"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(Run({"decode", Path("small.kvx"), Path("back.png")}).exit_code, 0);
    EXPECT_TRUE(ReadImage(Path("back.png")).samples == Frame(3, 8, 321, 239).samples);

    run = Run({"encode", Path("missing.png"), Path("out.kvx")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("missing.png: cannot open: No such file or directory"), std::string::npos) << run.err;

    WriteBytes(Path("notes.txt"), {'h', 'e', 'l', 'l', 'o'});
    run = Run({"encode", Path("notes.txt"), Path("out.kvx")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("notes.txt: not a PNG, TIFF, JPEG, binary PNM (P5, P6) or PGX file"), std::string::npos)
        << run.err;
    run = Run({"decode", Path("notes.txt"), Path("out.png")});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.err.find("notes.txt: not a JPEG 2000 file"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("out.kvx")));
    EXPECT_FALSE(fs::exists(Path("out.png")));
}

TEST_F(Cli, DamagedFilesOverwriteNothing)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.ppm"), Path("good.kvx")}).exit_code, 0);
    std::vector<uint8_t> good = test::ReadFileBytes(Path("good.kvx"));
    WriteBytes(Path("keep.png"), {'k', 'e', 'e', 'p'});
    for (size_t cut : {good.size() / 2, size_t{200}, size_t{40}}) {
        SCOPED_TRACE(cut);
        WriteBytes(Path("cut.kvx"), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
        ToolRun run = Run({"decode", "--strict", Path("cut.kvx"), Path("keep.png")});
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_NE(run.err.find("cut.kvx: damaged data"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(DECODE FAILURE)"), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(Path("keep.png")), "keep");
        run = Run({"info", Path("cut.kvx")});
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_NE(run.out.find("damage"), std::string::npos) << run.out;
    }
    // A file the encoder cannot read leaves the old output in place too.
    WriteBytes(Path("keep.kvx"), {'o', 'l', 'd'});
    EXPECT_EQ(Run({"encode", Path("keep.png"), Path("keep.kvx")}).exit_code, 2);
    EXPECT_EQ(ReadText(Path("keep.kvx")), "old");
    EXPECT_TRUE(fs::is_empty(dir_ / ".stdout"));
}

// A cut file decodes from its complete packets: the picture is written,
// the warning says what was missing, and the exit status is 4; --strict
// refuses it (3) and writes nothing. In every output path: the library's
// frame, the row decode of a tiled image, PGX files, --layers.
TEST_F(Cli, CutFilesGiveThePictureOfTheirCompletePackets)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    const std::vector<std::vector<std::string>> encodes = {
        {"--rate", "150"}, {"--bpp", "0.5,1,2", "--tile", "256x256"}, {"--bpp", "0.25,1", "--irreversible"}};
    for (const std::vector<std::string>& options : encodes) {
        for (const std::string container : {".kvx", ".jp2"}) {
            const std::string coded = Path("in" + container);
            std::vector<std::string> args = {"encode", "-q", Path("in.ppm"), coded};
            args.insert(args.end(), options.begin(), options.end());
            ASSERT_EQ(Run(args).exit_code, 0);
            const std::vector<uint8_t> whole = test::ReadFileBytes(coded);
            const std::string cut = Path("cut" + container);
            WriteBytes(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3)));
            for (const std::string output : {"out.png", "out.ppm", "out.pgx"}) {
                SCOPED_TRACE(options[1] + " " + container + " " + output);
                fs::remove(Path(output));
                ToolRun run = Run({"decode", cut, Path(output)});
                EXPECT_EQ(run.exit_code, 4) << run.err;
                EXPECT_NE(run.err.find(": warning: partial picture: the codestream ends before EOC at byte"),
                          std::string::npos) << run.err;
                EXPECT_NE(run.err.find(" packets"), std::string::npos) << run.err;
                const std::string written = output == "out.pgx" ? Path("out-0.pgx") : Path(output);
                EXPECT_TRUE(fs::exists(written));
                if (output == "out.ppm") {
                    // Close to the original: the first layers or most of the packets are there.
                    const Raster back = ReadImage(written), original = ReadImage(Path("in.ppm"));
                    double error = 0;
                    for (size_t i = 0; i < back.samples.size(); ++i)
                        error += std::abs(int(back.samples[i]) - int(original.samples[i]));
                    // (the tiled file loses its last tiles whole: grey there)
                    EXPECT_LT(error / static_cast<double>(back.samples.size()), 20.0);
                }
                fs::remove(written);
                run = Run({"decode", "--strict", cut, Path(output)});
                EXPECT_EQ(run.exit_code, 3) << run.err;
                EXPECT_NE(run.err.find("damaged data: the codestream ends before EOC"), std::string::npos) << run.err;
                EXPECT_FALSE(fs::exists(written));
            }
            ToolRun run = Run({"decode", "--layers", "1", cut, Path("one.png")});
            EXPECT_EQ(run.exit_code, 4) << run.err;
        }
    }
    // A batch: the exit status of a failure before that of a partial picture.
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("good.kvx")}).exit_code, 0);
    WriteBytes(Path("bad.kvx"), {'n', 'o'});
    EXPECT_EQ(Run({"decode", "-q", Path("cut.kvx"), Path("good.kvx"), "-o", Path("batch")}).exit_code, 4);
    EXPECT_EQ(Run({"decode", "-q", Path("cut.kvx"), Path("bad.kvx"), "-o", Path("batch")}).exit_code, 2);
}

// --bpp with --lossless: the lossy layers as --bpp alone makes them, then
// a last layer that restores the picture exactly.
TEST_F(Cli, LossyToLosslessLayers)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    for (const std::string extra : {"", "--tile=256x256"}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> both = {"encode", "-q", Path("in.ppm"), Path("l2l.jp2"), "--bpp", "0.25,0.5,1", "--lossless"};
        std::vector<std::string> lossy = {"encode", "-q", Path("in.ppm"), Path("lossy.jp2"), "--bpp", "0.25,0.5,1"};
        if (!extra.empty()) {
            both.push_back(extra);
            lossy.push_back(extra);
        }
        ASSERT_EQ(Run(both).exit_code, 0);
        ASSERT_EQ(Run(lossy).exit_code, 0);
        ToolRun info = Run({"info", "--json", Path("l2l.jp2")});
        EXPECT_NE(info.out.find("\"layers\": 4"), std::string::npos) << info.out;
        ASSERT_EQ(Run({"decode", "-q", Path("l2l.jp2"), Path("exact.ppm")}).exit_code, 0);
        EXPECT_TRUE(ReadImage(Path("exact.ppm")).samples == ReadImage(Path("in.ppm")).samples);
        ASSERT_EQ(Run({"decode", "-q", "--layers", "3", Path("l2l.jp2"), Path("three.ppm")}).exit_code, 0);
        ASSERT_EQ(Run({"decode", "-q", Path("lossy.jp2"), Path("lossy.ppm")}).exit_code, 0);
        // The first three layers are a lossy picture as good as the lossy file's.
        const Raster original = ReadImage(Path("in.ppm")), three = ReadImage(Path("three.ppm")),
                     only = ReadImage(Path("lossy.ppm"));
        double three_error = 0, lossy_error = 0;
        for (size_t i = 0; i < original.samples.size(); ++i) {
            three_error += std::abs(int(three.samples[i]) - int(original.samples[i]));
            lossy_error += std::abs(int(only.samples[i]) - int(original.samples[i]));
        }
        EXPECT_GT(three_error, 0);
        EXPECT_LT(std::abs(three_error - lossy_error), 0.05 * lossy_error);
    }
    ToolRun run = Run({"encode", Path("in.ppm"), Path("x.jp2"), "--bpp", "1", "--lossless", "--irreversible"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("reversible 5/3"), std::string::npos) << run.err;
    EXPECT_EQ(Run({"encode", Path("in.ppm"), Path("x.jp2"), "--rate", "10", "--lossless"}).exit_code, 1);
}

// A matrix-based RGB profile's structure (header, the six tags); its data
// is filler, only the structure is checked.
std::vector<uint8_t> TestProfile(const char* profile_class)
{
    std::vector<uint8_t> p(128, 0);
    p[8] = 0x02;  // version 2.1
    p[9] = 0x10;
    std::copy(profile_class, profile_class + 4, p.begin() + 12);
    std::copy("RGB XYZ ", "RGB XYZ " + 8, p.begin() + 16);
    std::copy("acsp", "acsp" + 4, p.begin() + 36);
    // The D50 illuminant in s15.16.
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::copy(d50, d50 + 12, p.begin() + 68);
    const char* tags[] = {"rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(6);
    for (int i = 0; i < 6; ++i) {
        for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(tags[i][k]));
        put32(128 + 4 + 72 + 20 * i);
        put32(20);
    }
    p.resize(p.size() + 120, 0x22);
    const uint32_t size = static_cast<uint32_t>(p.size());
    for (int i = 0; i < 4; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    return p;
}

// RGBA and grey + alpha PNGs become JP2 files with channel definitions
// (opacity of the whole image) that decode to the same PNG; the ICC
// profile (a restricted one), the resolution and the XMP packet go into the
// JP2 file and come back in the PNG; a profile that does not qualify is
// left out with a warning.
TEST_F(Cli, AlphaColourAndResolutionSurviveJp2)
{
    for (int32_t channels : {2, 4}) {
        SCOPED_TRACE(channels);
        Raster picture = Frame(channels, 8, 96, 64);
        for (size_t i = static_cast<size_t>(channels) - 1; i < picture.samples.size(); i += static_cast<size_t>(channels))
            picture.samples[i] = static_cast<uint16_t>((i / 7) % 256);  // an alpha that varies
        picture.meta.icc = channels == 4 ? TestProfile("mntr") : std::vector<uint8_t>{};
        picture.meta.x_per_metre = 11811;
        picture.meta.y_per_metre = 5906;
        picture.meta.xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
        WriteImage(Path("in.png"), picture);
        ToolRun run = Run({"encode", Path("in.png"), Path("a.jp2"), "--lossless"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_TRUE(run.err.empty()) << run.err;
        run = Run({"info", Path("a.jp2")});
        EXPECT_NE(run.out.find(std::to_string(channels - 1) + ": opacity, whole image"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("capture res.   1.181e+04 x 5906 per metre (300.0 x 150.0 per inch)"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("XMP packet"), std::string::npos) << run.out;
        if (channels == 4) {
            EXPECT_NE(run.out.find("restricted ICC profile"), std::string::npos) << run.out;
        }
        ASSERT_EQ(Run({"decode", "-q", Path("a.jp2"), Path("back.png")}).exit_code, 0);
        const Raster back = ReadImage(Path("back.png"));
        EXPECT_EQ(back.channels, channels);
        EXPECT_TRUE(back.samples == picture.samples);
        EXPECT_EQ(back.meta.icc, picture.meta.icc);
        EXPECT_EQ(back.meta.x_per_metre, 11811);
        EXPECT_EQ(back.meta.y_per_metre, 5906);
        EXPECT_EQ(back.meta.xmp, picture.meta.xmp);
        // PGX keeps the components as coded; PPM drops alpha with a warning.
        run = Run({"decode", Path("a.jp2"), Path("back.ppm")});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_NE(run.err.find("alpha channel: it is dropped"), std::string::npos) << run.err;
        ASSERT_EQ(Run({"decode", "-q", Path("a.jp2"), Path("planes.pgx")}).exit_code, 0);
        EXPECT_TRUE(fs::exists(Path(ComponentFile("planes", channels - 1))));
    }
    Raster picture = Frame(3, 8, 32, 32);
    picture.meta.icc = TestProfile("prtr");  // an output profile: not restricted
    WriteImage(Path("printer.png"), picture);
    ToolRun run = Run({"encode", Path("printer.png"), Path("p.jp2"), "--lossless"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find("neither an input nor a display profile: the JP2 file names the enumerated colour space"),
              std::string::npos) << run.err;
    run = Run({"info", "--json", Path("p.jp2")});
    EXPECT_NE(run.out.find("\"space\": \"sRGB\""), std::string::npos) << run.out;
}

// A sub-sampled codestream (4:2:0) decodes to a full-size PNG whose chroma
// samples each cover 2 x 2 pixels; PGX keeps the planes as coded.
TEST_F(Cli, SubsampledComponentsComeUpToFullSize)
{
    test::OwnEncode settings;
    settings.width = 64;
    settings.height = 48;
    settings.tile_width = 64;
    settings.tile_height = 48;
    settings.dx = 2;
    settings.dy = 2;
    const test::OwnEncoded encoded = test::EncodeOwn(settings);
    ASSERT_FALSE(encoded.bytes.empty());
    WriteBytes(Path("420.j2k"), encoded.bytes);
    // What the decode gives as coded, plane by plane.
    ASSERT_EQ(Run({"decode", "-q", Path("420.j2k"), Path("planes.pgx")}).exit_code, 0);
    EXPECT_NE(ReadText(Path("planes-1.pgx")).find(" 32 24\n"), std::string::npos);
    std::vector<ComponentPlane> planes(3);
    for (int c = 0; c < 3; ++c) {
        std::string error;
        ASSERT_TRUE(DecodePgx(test::ReadFileBytes(Path(ComponentFile("planes", c))), planes[static_cast<size_t>(c)], error)) << error;
    }
    ToolRun run = Run({"decode", Path("420.j2k"), Path("420.png")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Raster back = ReadImage(Path("420.png"));
    ASSERT_EQ(back.width, 64);
    ASSERT_EQ(back.height, 48);
    ASSERT_EQ(back.channels, 3);
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x)
            for (int32_t c = 0; c < 3; ++c) {
                const ComponentPlane& plane = planes[static_cast<size_t>(c)];
                const int32_t sx = c == 0 ? x : x / 2, sy = c == 0 ? y : y / 2;
                ASSERT_EQ(back.samples[static_cast<size_t>((y * 64 + x) * 3 + c)],
                          plane.samples[static_cast<size_t>(sy * plane.width + sx)]);
            }
}

TEST_F(Cli, DecodeLayersKeepsTheFirstLayers)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("l.j2k"), "--bpp", "0.25,0.5,1"}).exit_code, 0);
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("one.j2k"), "--bpp", "0.25"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", "--layers", "1", Path("l.j2k"), Path("l1.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", "--layers", "3", Path("l.j2k"), Path("l3.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", Path("l.j2k"), Path("all.ppm")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("l3.ppm")) == test::ReadFileBytes(Path("all.ppm")));
    EXPECT_FALSE(test::ReadFileBytes(Path("l1.ppm")) == test::ReadFileBytes(Path("all.ppm")));
    EXPECT_EQ(Run({"decode", "--layers", "0", Path("l.j2k"), Path("x.ppm")}).exit_code, 1);
}

// A new file given its size up front holds exactly the bytes written: a
// shorter write is cut back, the old file stays until the rename, and an
// abandoned one leaves the old file as it was. A damaged file decoded to a
// PPM (whose size is reserved) overwrites nothing either.
TEST_F(Cli, ReservedOutputsHoldExactlyWhatWasWritten)
{
    const std::vector<uint8_t> bytes{'P', '6', ' ', '1', '\n'};
    for (uint64_t reserve : {uint64_t{0}, uint64_t{5}, uint64_t{4096}}) {
        SCOPED_TRACE(reserve);
        WriteBytes(Path("reserved.bin"), {'o', 'l', 'd'});
        ReplacingFile file;
        ASSERT_TRUE(OpenReplacing(Path("reserved.bin"), file).Ok());
        ReserveReplacing(file, reserve);
        ASSERT_TRUE(WritePiece(file, bytes));
        EXPECT_EQ(ReadText(Path("reserved.bin")), "old");
        ASSERT_TRUE(FinishReplacing(file).Ok());
        EXPECT_TRUE(test::ReadFileBytes(Path("reserved.bin")) == bytes);

        ReplacingFile abandoned;
        ASSERT_TRUE(OpenReplacing(Path("reserved.bin"), abandoned).Ok());
        ReserveReplacing(abandoned, reserve);
        ASSERT_TRUE(WritePiece(abandoned, {bytes.data(), 2}));
        AbandonReplacing(abandoned);
        EXPECT_TRUE(test::ReadFileBytes(Path("reserved.bin")) == bytes);
    }
    WriteImage(Path("in.ppm"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.ppm"), Path("good.kvx"), "--rate", "20"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("good.kvx"), Path("out.ppm")}).exit_code, 0);
    const std::vector<uint8_t> whole = test::ReadFileBytes(Path("out.ppm"));
    ASSERT_EQ(ReadImage(Path("out.ppm")).samples.size(), ReadImage(Path("in.ppm")).samples.size());
    const std::vector<uint8_t> good = test::ReadFileBytes(Path("good.kvx"));
    WriteBytes(Path("cut.kvx"), std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
    EXPECT_EQ(Run({"decode", "--strict", Path("cut.kvx"), Path("out.ppm")}).exit_code, 3);
    EXPECT_TRUE(test::ReadFileBytes(Path("out.ppm")) == whole);
}

TEST_F(Cli, UnsupportedFeaturesAreNamed)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("in.kvx")}).exit_code, 0);
    ASSERT_EQ(Run({"export", Path("in.kvx"), Path("plain.j2k")}).exit_code, 0);
    // The header is edited in the exported codestream, where the markers stand in plain form; the
    // .kvx file is scrambled, so a search for FF 52 would mean nothing there.
    std::vector<uint8_t> bytes = test::ReadFileBytes(Path("plain.j2k"));
    // The code-block style byte of the main header's COD: marker, Lcod,
    // Scod, SGcod (4 bytes), levels, xcb, ycb, then the style.
    size_t cod = 2;
    while (cod + 1 < bytes.size() && !(bytes[cod] == 0xFF && bytes[cod + 1] == 0x52)) ++cod;
    // If no FF 52 was found, the search stops at the last byte and cod + 12 lies outside the
    // vector. The assertion then ends the test before the write below.
    ASSERT_LT(cod + 12, bytes.size());
    // The fields before the style take 2 + 2 + 1 + 4 + 1 + 1 + 1 = 12 bytes. The bit is added to
    // those already set, and the decoder must name it in its refusal instead of decoding wrongly.
    bytes[cod + 12] |= 0x40;
    WriteBytes(Path("ht.j2k"), bytes);
    ToolRun run = Run({"decode", Path("ht.j2k"), Path("out.png")});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_NE(run.err.find("ht.j2k: unsupported feature: high-throughput code-blocks"), std::string::npos)
        << run.err;
    run = Run({"info", Path("ht.j2k")});
    // info still describes the file and gives the same reason as decode, in its line about the
    // decoder.
    EXPECT_NE(run.out.find("refused: high-throughput code-blocks"), std::string::npos) << run.out;
}

// Images KORVAX_READ does not export (here: a signed component) go through
// the library's C++ interface: its refusals reach the message in the words
// `korvax info` shows for the same file.
// A limit reached at its default names the option that moves it: the
// encoder's tile structures of 2 x 2 precincts over a 1929 x 1422 picture
// passed the 2 GiB default in the round-trip campaign, and the refusal said
// "memory limit" without the option.
TEST(CliOptions, RefusalsAtADefaultNameTheOption)
{
    tool::EncodeRequest request;
    const Outcome memory(Reason::LIMIT, "the tile structures need more than 2114563472 bytes, and the memory limit of "
                                        "2147483648 leaves them 2114563416");
    EXPECT_NE(tool::WithOptions(request, memory).find("(the default --memory-limit 2G)"), std::string::npos)
        << tool::WithOptions(request, memory);
    const Outcome guard(Reason::LIMIT, "a code-block has more bit-planes than the guard bits allow");
    EXPECT_NE(tool::WithOptions(request, guard).find("(the default --guard-bits 2)"), std::string::npos);
    request.given = {{"--memory-limit", "64M"}};
    EXPECT_NE(tool::WithOptions(request, memory).find("(--memory-limit 64M)"), std::string::npos);
}

// The encoder's refusals name the options they concern, as typed (a
// setting's refusal begins with them, any other ends with them): its own
// words ("byte budget", "first tile", "memory limit") named no option
// (found by the round-trip campaign, which accepts a refusal only so).
TEST_F(Cli, EncoderRefusalsNameTheirOptions)
{
    Raster ramp = Frame(1, 8, 64, 64);
    WriteImage(Path("in.pgm"), ramp);
    const struct {
        std::vector<std::string> options;
        const char* output;
        const char* named;
    } cases[] = {
        {{"--bpp", "0.01"}, "o.j2k", "(--bpp 0.01)"},
        {{"--size", "70"}, "o.jp2", "(--size 70)"},  // less than the JP2 boxes: it once was 'out of range'
        {{"--origin", "100,0", "--tile", "16x16"}, "o.j2k", "--origin 100,0 --tile 16x16: a first tile"},
        {{"--memory-limit", "1M", "--levels", "3"}, "o.j2k", "(--memory-limit 1M)"},
    };
    WriteImage(Path("big.pgm"), Frame(1, 8, 1024, 768));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const bool big = std::string(c.named).find("memory") != std::string::npos;
        std::vector<std::string> args = {"encode", Path(big ? "big.pgm" : "in.pgm"), Path(c.output)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 3) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    }
}

TEST_F(Cli, TheCodecInterfaceNamesItsRefusals)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("in.kvx")}).exit_code, 0);
    ASSERT_EQ(Run({"export", Path("in.kvx"), Path("plain.j2k")}).exit_code, 0);
    std::vector<uint8_t> bytes = test::ReadFileBytes(Path("plain.j2k"));
    // SOC, SIZ marker, Lsiz, Rsiz, eight 4-byte fields and Csiz: the first
    // Ssiz is byte 42.
    ASSERT_GT(bytes.size(), 100u);
    bytes[42] |= 0x80;
    WriteBytes(Path("signed.j2k"), bytes);
    ToolRun run = Run({"decode", Path("signed.j2k"), Path("signed.pgx")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(test::ReadPgx(Path(ComponentFile("signed", 0))).is_signed, true);

    // The COD's transform byte: marker, Lcod, Scod, SGcod (4 bytes), levels,
    // xcb, ycb, style, then the transform.
    size_t cod = 2;
    while (cod + 1 < bytes.size() && !(bytes[cod] == 0xFF && bytes[cod + 1] == 0x52)) ++cod;
    ASSERT_LT(cod + 13, bytes.size());
    std::vector<uint8_t> filter = bytes;
    filter[cod + 13] = 2;
    WriteBytes(Path("filter.j2k"), filter);
    const std::string refused = "wavelet filter other than 9/7 and 5/3 (transform 2)";
    run = Run({"decode", Path("filter.j2k"), Path("filter.pgx")});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.err, "korvax: " + Path("filter.j2k") + ": unsupported feature: " + refused + " (DECODE FAILURE)\n");
    run = Run({"info", Path("filter.j2k")});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("decoder        refused: " + refused + "\n"), std::string::npos) << run.out;

    bytes.resize(bytes.size() / 2);
    WriteBytes(Path("cut.j2k"), bytes);
    run = Run({"info", Path("cut.j2k")});
    EXPECT_EQ(run.exit_code, 3);
    size_t at = run.out.find("  damage         ");
    ASSERT_NE(at, std::string::npos) << run.out;
    std::string damage = run.out.substr(at + 17, run.out.find('\n', at) - at - 17);
    EXPECT_NE(damage.find("ends before EOC"), std::string::npos) << damage;
    run = Run({"decode", "--strict", Path("cut.j2k"), Path("cut.pgx")});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.err, "korvax: " + Path("cut.j2k") + ": damaged data: " + damage + " (DECODE FAILURE)\n");
    EXPECT_FALSE(fs::exists(Path(ComponentFile("cut", 0))));
    // Without --strict the picture of the complete packets, the same words first.
    run = Run({"decode", Path("cut.j2k"), Path("cut.pgx")});
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_EQ(run.err.rfind("korvax: " + Path("cut.j2k") + ": warning: partial picture: " + damage + "; tile 0: ", 0),
              0u) << run.err;
    EXPECT_TRUE(fs::exists(Path(ComponentFile("cut", 0))));
}

TEST_F(Cli, ExportAndImportGiveTheOriginalBack)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("in.kvx"), "--rate", "150"}).exit_code, 0);
    ToolRun run = Run({"export", Path("in.kvx"), Path("plain.j2k")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<uint8_t> plain = test::ReadFileBytes(Path("plain.j2k"));
    ASSERT_GE(plain.size(), 4u);
    // FF 4F and FF 51 are the SOC and SIZ markers with which a codestream begins, so the export
    // has taken the file's wrapping off.
    EXPECT_EQ(plain[0], 0xFF);
    EXPECT_EQ(plain[1], 0x4F);
    EXPECT_EQ(plain[2], 0xFF);
    EXPECT_EQ(plain[3], 0x51);
    EXPECT_EQ(Run({"info", Path("plain.j2k")}).exit_code, 0);
    run = Run({"import", Path("plain.j2k"), Path("again.kvx")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Equality of the whole files means that export loses nothing that import would need to build
    // the .kvx file again.
    EXPECT_TRUE(test::ReadFileBytes(Path("again.kvx")) == test::ReadFileBytes(Path("in.kvx")));
    // The plain codestream decodes to the same pixels as the scrambled file.
    ASSERT_EQ(Run({"decode", Path("in.kvx"), Path("a.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("plain.j2k"), Path("b.ppm")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("a.ppm")) == test::ReadFileBytes(Path("b.ppm")));
}

TEST_F(Cli, Jp2FilesAreReadThroughTheirCodestreamBox)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("in.kvx"), "--rate", "100"}).exit_code, 0);
    ASSERT_EQ(Run({"export", Path("in.kvx"), Path("plain.j2k")}).exit_code, 0);
    std::vector<uint8_t> codestream = test::ReadFileBytes(Path("plain.j2k"));
    // Signature box, file type box, contiguous codestream box (Annex I).
    std::vector<uint8_t> jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A,
                                0, 0, 0, 20, 'f', 't', 'y', 'p', 'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '};
    // The length of a box includes its own 8 bytes of length and type. It is stored big-endian: a
    // codestream of 38,400 bytes gives 38,408, written 00 00 96 08.
    uint32_t box = static_cast<uint32_t>(codestream.size() + 8);
    for (int shift : {24, 16, 8, 0}) jp2.push_back(static_cast<uint8_t>(box >> shift));
    jp2.insert(jp2.end(), {'j', 'p', '2', 'c'});
    jp2.insert(jp2.end(), codestream.begin(), codestream.end());
    // Three boxes are written and none of them is an image header box, so the size and the
    // components have to come from the codestream itself.
    WriteBytes(Path("in.jp2"), jp2);

    ToolRun run = Run({"info", Path("in.jp2")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find(": JP2 file, "), std::string::npos) << run.out;
    ASSERT_EQ(Run({"decode", Path("in.jp2"), Path("jp2.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("in.kvx"), Path("kvx.ppm")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("jp2.ppm")) == test::ReadFileBytes(Path("kvx.ppm")));
    ASSERT_EQ(Run({"import", Path("in.jp2"), Path("again.kvx")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("again.kvx")) == test::ReadFileBytes(Path("in.kvx")));
}

TEST_F(Cli, ImportedConformanceCodestreamExportsUnchanged)
{
    KORVAX_REQUIRE_SHARED("conformance");
    for (const char* name : {"p0_01.j2k", "p1_04.j2k"}) {
        std::string original = (test::SharedDir() / "conformance" / name).string();
        ASSERT_EQ(Run({"import", original, Path("c.kvx")}).exit_code, 0);
        ASSERT_EQ(Run({"export", Path("c.kvx"), Path("c.j2k")}).exit_code, 0);
        // Here the codestreams do not come from the tool's own encoder, so import and export must
        // carry through bytes that the encoder might not have written that way.
        EXPECT_TRUE(test::ReadFileBytes(Path("c.j2k")) == test::ReadFileBytes(original)) << name;
    }
}

TEST_F(Cli, InfoOnTheConformanceCodestreams)
{
    KORVAX_REQUIRE_SHARED("conformance");
    fs::path dir = test::SharedDir() / "conformance";
    ToolRun run = Run({"info", (dir / "p0_04.j2k").string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Fragments of the report, searched one by one. Their order is not checked, and a failure
    // prints the missing fragment together with the whole output.
    for (const char* line : {"plain codestream, 264635 bytes", "image          640 x 480 at (0, 0)",
                             "components     3 x 8-bit unsigned", "progression    RLCP, 20 layers",
                             "9/7 irreversible", "transform      ICT (irreversible)", "scalar expounded, 3 guard bits",
                             "termination on every pass", "tile-parts     1 in 1 tile", "decoder        supported"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;

    std::vector<std::string> all = {"info", "--json"};
    for (const char* name : {"p0_01.j2k", "p0_03.j2k", "p0_04.j2k", "p0_09.j2k", "p0_12.j2k", "p0_14.j2k",
                             "p0_16.j2k", "p1_04.j2k"})
        all.push_back((dir / name).string());
    // Eight inputs in one call; the code is 0 just when none of them fails.
    run = Run(all);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // For several files the JSON is an array, hence the opening bracket.
    EXPECT_EQ(run.out.front(), '[');
    EXPECT_NE(run.out.find("\"tile_parts\": 64"), std::string::npos);  // p1_04: 8 x 8 tiles
    EXPECT_NE(run.out.find("\"signed\": true"), std::string::npos);  // p0_03
}

TEST_F(Cli, ConformanceDecodesToPgxLikeTheReferences)
{
    KORVAX_REQUIRE_SHARED("conformance");
    fs::path dir = test::SharedDir() / "conformance";
    // Bit-exact cases: one component (the codec's own entry), one signed
    // 4-bit component, three components (KORVAX_READ).
    const struct {
        const char* codestream;
        const char* reference;
        int components;
    } cases[] = {{"p0_01.j2k", "c1p0_01", 1}, {"p0_03.j2k", "c1p0_03", 1}, {"p0_14.j2k", "c1p0_14", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codestream);
        ToolRun run = Run({"decode", (dir / c.codestream).string(), Path("out.pgx")});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        for (int k = 0; k < c.components; ++k) {
            // A PGX file holds one component, so a request for out.pgx produces out-0.pgx,
            // out-1.pgx and so on. The references are numbered in the same way.
            test::ReferenceImage decoded = test::ReadPgx(Path(ComponentFile("out", k)));
            test::ReferenceImage reference = test::ReadPgx(dir / ComponentFile(c.reference, k));
            // Two empty images would be equal in every field below, so the reference must be shown
            // to hold something first.
            ASSERT_GT(reference.width, 0);
            EXPECT_EQ(decoded.width, reference.width);
            EXPECT_EQ(decoded.height, reference.height);
            EXPECT_EQ(decoded.precision, reference.precision);
            EXPECT_EQ(decoded.is_signed, reference.is_signed);
            EXPECT_TRUE(decoded.samples == reference.samples) << "component " << k;
        }
    }
    // A signed component does not fit a PNG: PGX files are written instead.
    ToolRun run = Run({"decode", (dir / "p0_03.j2k").string(), Path("signed.png")});
    // The change of format is a warning and not an error: the data was written in full, under
    // other names, and the requested name stays unused.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("signed samples do not fit one picture: written as PGX files instead"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(Path("signed-0.pgx")));
    EXPECT_FALSE(fs::exists(Path("signed.png")));
}

TEST_F(Cli, OneComponentDecodesToGreyPngAndPgm)
{
    KORVAX_REQUIRE_SHARED("interop");
    fs::path dir = test::SharedDir() / "interop";
    for (const char* name : {"a09_rev53_lossless_grey12", "a11_tiny_17x37_grey_lossless"}) {
        SCOPED_TRACE(name);
        test::ReferenceImage reference = test::ReadPnm(dir / (std::string(name) + ".pgm"));
        ASSERT_EQ(Run({"decode", (dir / (std::string(name) + ".j2k")).string(), Path("grey.pgm")}).exit_code, 0);
        test::ReferenceImage pgm = test::ReadPnm(Path("grey.pgm"));
        EXPECT_EQ(pgm.components, 1);
        // A PGM keeps the precision through its maxval. The PNG checked below has 8 or 16 bits per
        // sample, so 12 bits become 16 there.
        EXPECT_EQ(pgm.precision, reference.precision);
        EXPECT_TRUE(pgm.samples == reference.samples);
        ASSERT_EQ(Run({"decode", (dir / (std::string(name) + ".j2k")).string(), Path("grey.png")}).exit_code, 0);
        Raster png = ReadImage(Path("grey.png"));
        EXPECT_EQ(png.channels, 1);
        EXPECT_EQ(png.bit_depth, reference.precision > 8 ? 16 : 8);
    }
}

TEST_F(Cli, BatchesWriteIntoTheOutputFolder)
{
    WriteImage(Path("a.png"), Frame(3, 8));
    WriteImage(Path("b.pgm"), Frame(1, 16));
    ToolRun run = Run({"encode", Path("a.png"), Path("b.pgm"), Path("missing.png"), "-o", Path("coded")});
    EXPECT_EQ(run.exit_code, 2);  // the first failure's code; the others are done
    EXPECT_NE(run.err.find("missing.png: cannot open"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("[1/3]"), std::string::npos) << "no progress line when piped";
    // Without --format a folder gets the standard JP2 files.
    for (const char* name : {"coded/a.jp2", "coded/b.jp2"}) {
        ASSERT_TRUE(fs::exists(Path(name))) << name;
        EXPECT_EQ(InspectFile(test::ReadFileBytes(Path(name))).container, Container::JP2) << name;
    }
    run = Run({"decode", Path("coded/a.jp2"), Path("coded/b.jp2"), "-o", Path("pictures"), "--format", "ppm", "-q"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(ReadImage(Path("pictures/b.ppm")).maxval, 65535);
    EXPECT_TRUE(ReadImage(Path("pictures/a.ppm")).samples.size() == 640u * 480u * 3u);
}

// A batch on several threads runs several files at once: its output files,
// messages (warnings, failures, summaries, in input order) and exit code
// are those of the same batch on one thread, for encodes through both of
// the tool's encoders and for decodes.
TEST_F(Cli, BatchesOnSeveralThreadsMatchOneThread)
{
    WriteImage(Path("a.png"), Frame(3, 8));
    WriteImage(Path("b.png"), Frame(4, 8));  // a camera frame: its alpha dropped with a warning
    WriteImage(Path("c.pgm"), Frame(1, 16));
    WriteImage(Path("d.ppm"), Frame(3, 8, 333, 217));  // another size: the library's encoder
    WriteBytes(Path("e.png"), {1, 2, 3});  // not a picture
    WriteImage(Path("f.ppm"), Frame(3, 8, 800, 600));
    WriteImage(Path("g.png"), Frame(2, 8, 130, 90));
    const std::vector<std::string> inputs = {"a.png", "b.png", "c.pgm", "missing.png", "d.ppm", "e.png", "f.ppm", "g.png"};
    const std::vector<std::string> coded = {"a.kvx", "b.kvx", "c.kvx", "d.kvx", "f.kvx", "g.kvx"};
    ToolRun runs[2][2];  // [encode, decode][one thread, several]
    for (int k = 0; k < 2; ++k) {
        const std::string threads = k == 0 ? "1" : "7";
        const std::string out = "coded" + threads;
        std::vector<std::string> encode = {"encode"};
        for (const std::string& input : inputs) encode.push_back(Path(input));
        encode.insert(encode.end(), {"-o", Path(out), "--format", "kvx", "--lossless", "--threads", threads});
        runs[0][k] = Run(encode);
        std::vector<std::string> decode = {"decode"};
        for (const std::string& file : coded) decode.push_back(Path(out + "/" + file));
        decode.push_back(Path(out + "/missing.kvx"));
        decode.insert(decode.end(), {"-o", Path("pictures" + threads), "--format", "ppm", "--threads", threads});
        runs[1][k] = Run(decode);
    }
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step == 0 ? "encode" : "decode");
        EXPECT_EQ(runs[step][0].exit_code, 2);
        EXPECT_EQ(runs[step][1].exit_code, runs[step][0].exit_code);
        // The folders differ by name: compared with it taken out.
        auto unnamed = [](std::string text, const std::string& threads) {
            for (const char* name : {"coded", "pictures"}) {
                const std::string folder = name;
                for (size_t at; (at = text.find(folder + threads + "/")) != std::string::npos;)
                    text.erase(at + folder.size(), threads.size());
            }
            return text;
        };
        EXPECT_EQ(unnamed(runs[step][1].out, "7"), unnamed(runs[step][0].out, "1"));
        EXPECT_EQ(unnamed(runs[step][1].err, "7"), unnamed(runs[step][0].err, "1"));
        EXPECT_NE(runs[step][0].err.find("missing"), std::string::npos) << runs[step][0].err;
    }
    // Reports in input order, warnings among them (more components than a
    // picture holds go to PGX files).
    const std::string& decode_err = runs[1][0].err;
    EXPECT_LT(runs[0][0].err.find("b.png: warning"), runs[0][0].err.find("missing.png")) << runs[0][0].err;
    EXPECT_LT(runs[0][0].err.find("missing.png"), runs[0][0].err.find("e.png"));
    EXPECT_LT(decode_err.find("g.ppm: warning"), decode_err.find("missing.kvx")) << decode_err;
    EXPECT_EQ(std::count(runs[0][0].out.begin(), runs[0][0].out.end(), '\n'), 6) << runs[0][0].out;
    for (const std::string& file : coded) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(fs::exists(Path("coded1/" + file)));
        EXPECT_TRUE(test::ReadFileBytes(Path("coded7/" + file)) == test::ReadFileBytes(Path("coded1/" + file)));
    }
    int32_t pictures = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(Path("pictures1"))) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::ReadFileBytes(Path("pictures7/" + name)) == test::ReadFileBytes(entry.path().string()));
        ++pictures;
    }
    EXPECT_EQ(pictures, 5 + 2);  // a, b, c, d, f; g's two components
}

TEST_F(Cli, BatchesShowProgressOnATerminal)
{
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script (util-linux) is needed to give the tool a terminal";
    WriteImage(Path("a.png"), Frame(3, 8));
    WriteImage(Path("b.png"), Frame(3, 8));
    std::string command = Quote(KORVAX_CLI) + " encode " + Quote(Path("a.png")) + " " + Quote(Path("b.png")) +
                          " -o " + Quote(Path("coded"));
    std::string log = Path("terminal.log");
    int status = std::system(("script -qec " + Quote(command) + " /dev/null >" + Quote(log) + " </dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string screen = ReadText(log);
    EXPECT_NE(screen.find("[1/2] "), std::string::npos) << screen;
    EXPECT_NE(screen.find("[2/2] "), std::string::npos) << screen;
}

// What a terminal shows of a command run with its standard streams on one
// (script gives it a pseudo-terminal); skips without script.
#define KORVAX_REQUIRE_SCRIPT()                                                                  \
    do {                                                                                         \
        if (!fs::exists("/usr/bin/script"))                                                      \
            GTEST_SKIP() << "script (util-linux) is needed to give the tool a terminal";         \
    } while (0)

TEST_F(Cli, BinaryDataIsNotWrittenToATerminal)
{
    KORVAX_REQUIRE_SCRIPT();
    WriteImage(Path("a.ppm"), Frame(3, 8, 64, 48));
    ASSERT_EQ(Run({"encode", "-q", Path("a.ppm"), Path("a.jp2")}).exit_code, 0);
    for (const std::string& command : {" decode " + Quote(Path("a.jp2")) + " -", " encode " + Quote(Path("a.ppm")) + " -",
                                       " export " + Quote(Path("a.jp2")) + " -"}) {
        const std::string log = Path("terminal.log");
        int status = std::system(("script -qec " + Quote(Quote(KORVAX_CLI) + command) + " /dev/null >" + Quote(log) +
                                  " </dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << command;
        const std::string screen = ReadText(log);
        EXPECT_NE(screen.find("data to a terminal: redirect standard output"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("\x89PNG"), std::string::npos) << command;
        EXPECT_EQ(screen.find("jP  "), std::string::npos) << command;
    }
    // Redirected, the same command writes the picture.
    ASSERT_EQ(Shell(Quote(KORVAX_CLI) + " decode -q a.jp2 - > out.png"), 0);
    EXPECT_EQ(ReadImage(Path("out.png")).width, 64);
}

TEST_F(Cli, ASingleLongJobShowsItsProgressOnATerminal)
{
    KORVAX_REQUIRE_SCRIPT();
    WriteImage(Path("a.ppm"), Frame(3, 8, 64, 48));
    ASSERT_EQ(Run({"encode", "-q", Path("a.ppm"), Path("a.jp2")}).exit_code, 0);
    // The line appears after a second; KORVAX_PROGRESS_AFTER_MS=0 shows it at
    // once, so that no test waits on the clock.
    const struct {
        const char* arguments;
        bool shown;
    } cases[] = {{" decode a.jp2 b.png", true}, {" encode a.ppm b.j2k", true}, {" decode -q a.jp2 b.png", false},
                 {" -q encode a.ppm b.j2k", false}};
    for (const auto& c : cases) {
        const std::string command = "cd " + Quote(dir_.string()) + " && KORVAX_PROGRESS_AFTER_MS=0 " +
                                    Quote(KORVAX_CLI) + c.arguments;
        const std::string log = Path("terminal.log");
        int status = std::system(("script -qec " + Quote(command) + " /dev/null >" + Quote(log) + " </dev/null").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.arguments;
        const std::string screen = ReadText(log);
        const std::string verb = std::string(c.arguments).find("decode") != std::string::npos ? "decoding" : "encoding";
        EXPECT_EQ(screen.find("korvax: " + verb + " a.") != std::string::npos, c.shown) << c.arguments << ": " << screen;
    }
    // Piped, nothing but the summary.
    ToolRun run = Run({"decode", Path("a.jp2"), Path("c.png")});
    EXPECT_EQ(run.err.find("decoding"), std::string::npos) << run.err;
}

TEST_F(Cli, OptionsOfEveryCommandGoBeforeItsName)
{
    WriteImage(Path("a.ppm"), Frame(3, 8, 64, 48));
    ToolRun run = Run({"-q", "--threads", "2", "encode", Path("a.ppm"), Path("a.jp2")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    run = Run({"--memory-limit=64M", "-q", "decode", Path("a.jp2"), Path("a.png")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(ReadImage(Path("a.png")).width, 64);
    run = Run({"--threads", "0", "info", Path("a.jp2")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("--threads expects a whole number from 1 to 64"), std::string::npos) << run.err;
    // info -q says nothing at all, not even why it fails: the exit status tells.
    WriteBytes(Path("notes.txt"), {'h', 'i', '\n'});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "-q", Path("notes.txt")},
                                                 {"-q", "info", Path("missing.j2k")}, {"info", "-q", Path("a.jp2")}}) {
        run = Run(args);
        EXPECT_EQ(run.exit_code, args.back() == Path("a.jp2") ? 0 : 2) << args.back();
        EXPECT_TRUE(run.out.empty() && run.err.empty()) << run.out << run.err;
    }
}

TEST_F(Cli, SmallPicturesEncodeAtTheDefaultAndRefusalsSayWhatFits)
{
    // The default rate's budget (75 x w x h / 600) holds not even the headers
    // of these: the headers get what they need, and the data its bytes.
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {4, 4}, {12, 10}, {32, 32}}) {
        WriteImage(Path("small.ppm"), Frame(3, 8, width, height));
        for (const char* output : {"small.j2k", "small.jp2", "small.kvx"}) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + " " + output);
            ToolRun run = Run({"encode", "-q", Path("small.ppm"), Path(output)});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            run = Run({"decode", "-q", Path(output), Path("back.ppm")});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(ReadImage(Path("back.ppm")).width, width);
        }
    }
    // A budget the user set is kept: below the smallest file it is refused
    // with that file's size, which then works.
    WriteImage(Path("small.ppm"), Frame(3, 8, 12, 10));
    ToolRun run = Run({"encode", Path("small.ppm"), Path("small.jp2"), "--bpp", "4"});
    EXPECT_EQ(run.exit_code, 3);
    const std::string marker = "alone take ";
    const size_t at = run.err.find(marker);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(--bpp 4)"), std::string::npos) << run.err;
    const std::string least = run.err.substr(at + marker.size(), run.err.find(' ', at + marker.size()) - at - marker.size());
    EXPECT_NE(run.err.find("ask for at least --size " + least), std::string::npos) << run.err;
    run = Run({"encode", Path("small.ppm"), Path("small.jp2"), "--size", least});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LE(fs::file_size(Path("small.jp2")), std::stoull(least));
    run = Run({"encode", Path("small.ppm"), Path("small.jp2"), "--size", std::to_string(std::stoll(least) - 1)});
    EXPECT_EQ(run.exit_code, 3) << run.err;
    // A --bpp list whose lower layers cannot hold even the JP2 boxes keeps
    // them empty, as it does layers that cannot hold their packets.
    run = Run({"encode", Path("small.ppm"), Path("layers.jp2"), "--bpp", "0.5,1,2,64"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST_F(Cli, SamplesAboveTheirDeclaredMaximumAreClampedWithAWarning)
{
    // A 4 x 4 PGM of maxval 4095 with 3 samples of 0xFFFF, a 1-bit PGX with
    // two samples of 2: clamped to the maximum, counted once per file.
    std::vector<uint8_t> pgm = {'P', '5', ' ', '4', ' ', '4', ' ', '4', '0', '9', '5', '\n'};
    for (int i = 0; i < 16; ++i) {
        const uint16_t v = i < 3 ? 0xFFFF : uint16_t(i * 200);
        pgm.push_back(uint8_t(v >> 8));
        pgm.push_back(uint8_t(v));
    }
    WriteBytes(Path("high.pgm"), pgm);
    std::vector<uint8_t> pgx = {'P', 'G', ' ', 'M', 'L', ' ', '+', '1', ' ', '4', ' ', '4', '\n'};
    for (int i = 0; i < 16; ++i) pgx.push_back(i < 2 ? 2 : uint8_t(i & 1));
    WriteBytes(Path("high.pgx"), pgx);
    const struct {
        const char* input;
        const char* warning;
        int32_t maximum;
    } cases[] = {{"high.pgm", "high.pgm: warning: 3 samples above the maxval 4095, clamped to it", 4095},
                 {"high.pgx", "high.pgx: warning: 2 samples outside the range of 1-bit unsigned samples", 1}};
    for (const auto& c : cases) {
        ToolRun run = Run({"encode", Path(c.input), Path("high.j2k"), "--lossless"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        ASSERT_EQ(Run({"decode", "-q", Path("high.j2k"), Path("high-back.pgx")}).exit_code, 0);
        ComponentPlane plane;
        std::string error;
        ASSERT_TRUE(DecodePgx(test::ReadFileBytes(Path("high-back-0.pgx")), plane, error)) << error;
        EXPECT_EQ(plane.samples[0], c.maximum) << c.input;
    }
    // In range, not a word.
    WriteImage(Path("fine.ppm"), Frame(3, 8, 8, 8));
    EXPECT_TRUE(Run({"encode", Path("fine.ppm"), Path("fine.j2k")}).err.empty());
}

TEST_F(Cli, DamagedPicturesAreNamedWithoutASuffix)
{
    WriteImage(Path("a.png"), Frame(3, 8, 16, 16));
    std::vector<uint8_t> png = test::ReadFileBytes(Path("a.png"));
    png.resize(40);  // cut inside the first chunks
    WriteBytes(Path("cut.png"), png);
    WriteBytes(Path("big.ppm"), {'P', '6', ' ', '9', '9', '9', '9', '9', ' ', '9', '9', '9', '9', '9', ' ', '2', '5', '5', '\n'});
    for (const char* input : {"cut.png", "big.ppm"}) {
        ToolRun run = Run({"encode", Path(input), Path("x.j2k")});
        EXPECT_EQ(run.exit_code, 2) << input;
        EXPECT_NE(run.err.find(std::string(input) + ": "), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("or PGX file"), std::string::npos) << run.err;
    }
}

TEST_F(Cli, DemoWritesItsPicturesAndTable)
{
    ToolRun run = Run({"demo", Path("demo")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const char* name : {"frame.png", "rate-25.png", "rate-75.png", "rate-300.png", "lossless.png",
                             "rate-25.kvx", "rate-75.kvx", "rate-300.kvx", "lossless.kvx"})
        EXPECT_TRUE(fs::exists(dir_ / "demo" / name)) << name;
    EXPECT_NE(run.out.find("exact"), std::string::npos) << run.out;
    // Both pictures come from the demo itself, so this compares its lossless result with the frame
    // it started from.
    EXPECT_TRUE(ReadImage(Path("demo/lossless.png")).samples == ReadImage(Path("demo/frame.png")).samples);
    Raster frame = ReadImage(Path("demo/frame.png"));
    EXPECT_EQ(frame.width, 1024);
    EXPECT_EQ(frame.height, 768);
    // The 75 row: one bit per pixel at most.
    EXPECT_LE(fs::file_size(Path("demo/rate-75.kvx")), 1024u * 768u / 8u);
}

// Random samples of 16 bits: the worst case of lossless coding.
Raster Noise(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    Raster r;
    r.width = width;
    r.height = height;
    r.channels = channels;
    r.bit_depth = 16;
    r.maxval = 65535;
    uint32_t state = seed;
    // The cast comes first, so the product is formed in size_t and not in int32_t.
    r.samples.resize(static_cast<size_t>(width) * height * channels);
    for (uint16_t& v : r.samples) {
        // The same step as in Frame, but taken for each sample and not for each pixel, so the
        // channels do not repeat one another. The upper half of the state is used because the low
        // bits of such a generator repeat quickly: with an odd factor and an odd increment the
        // lowest bit merely alternates.
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint16_t>(state >> 16);
    }
    return r;
}

TEST_F(Cli, LosslessIsExactForSixteenBitNoiseAtEveryFrameSize)
{
    // At 1024 x 768 the largest rate's budget (3.58 MB) is below what the
    // noise needs (4.7 MB raw): --lossless must still give it back exactly.
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{800, 600}, std::pair{1024, 768}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // The width serves as the seed, so the three sizes get different noise and a failure can
        // be repeated exactly.
        WriteImage(Path("noise.ppm"), Noise(width, height, 3, static_cast<uint32_t>(width)));
        ToolRun run = Run({"encode", Path("noise.ppm"), Path("noise.kvx"), "--lossless", "-q"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(Run({"decode", Path("noise.kvx"), Path("back.ppm")}).exit_code, 0);
        // Whole files are compared, so the PPM header with its size and maxval has to come back as
        // well as the samples.
        EXPECT_TRUE(test::ReadFileBytes(Path("back.ppm")) == test::ReadFileBytes(Path("noise.ppm")));
    }
    // Where the largest rate holds every pass, --lossless is its file.
    WriteImage(Path("frame.ppm"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("frame.ppm"), Path("lossless.kvx"), "--lossless"}).exit_code, 0);
    ASSERT_EQ(Run({"encode", Path("frame.ppm"), Path("largest.kvx"), "--rate", "6990"}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("lossless.kvx")) == test::ReadFileBytes(Path("largest.kvx")));
}

TEST_F(Cli, TheInputIsNeverTheOutput)
{
    WriteImage(Path("s.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("s.png"), Path("s.kvx")}).exit_code, 0);
    fs::create_hard_link(Path("s.png"), Path("hard.png"));
    fs::create_symlink(Path("s.png"), Path("soft.png"));
    fs::create_symlink(Path("s.kvx"), Path("link.j2k"));  // export writes only codestream names
    const std::vector<uint8_t> png = test::ReadFileBytes(Path("s.png"));
    const std::vector<uint8_t> kvx = test::ReadFileBytes(Path("s.kvx"));
    const std::vector<std::vector<std::string>> runs = {
        {"encode", Path("s.png"), Path("s.png")},      {"encode", Path("s.png"), Path("hard.png")},
        {"encode", Path("soft.png"), Path("s.png")},   {"decode", Path("s.kvx"), Path("s.kvx")},
        {"export", Path("s.kvx"), Path("link.j2k")},      {"import", Path("s.kvx"), Path("s.kvx")},
    };
    for (const auto& args : runs) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 1) << args[0] << " " << args[2];
        EXPECT_NE(run.err.find("is the input"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(test::ReadFileBytes(Path("s.png")) == png);
    EXPECT_TRUE(test::ReadFileBytes(Path("s.kvx")) == kvx);
}

TEST_F(Cli, OutputsGoThroughLinksAndIntoDevices)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("expected.kvx")}).exit_code, 0);
    const std::vector<uint8_t> expected = test::ReadFileBytes(Path("expected.kvx"));
    fs::create_directories(Path("real"));
    // Three other bytes to begin with, so equality with the expected file proves that the encode
    // wrote through the link to this place.
    WriteBytes(Path("real/target.kvx"), {1, 2, 3});
    fs::create_symlink("real/target.kvx", Path("link.kvx"));  // relative to the link's folder
    // Its target does not exist yet. The encode has to create real/new.kvx and leave the link
    // itself in place.
    fs::create_symlink(Path("real/new.kvx"), Path("dangling.kvx"));
    for (const char* link : {"link.kvx", "dangling.kvx"}) {
        ASSERT_EQ(Run({"encode", Path("in.png"), Path(link)}).exit_code, 0) << link;
        // Renaming a finished file onto the link's own name would turn the link into a plain file,
        // so the replacement has to happen at the link's target.
        EXPECT_TRUE(fs::is_symlink(Path(link))) << link;
    }
    EXPECT_TRUE(test::ReadFileBytes(Path("real/target.kvx")) == expected);
    EXPECT_TRUE(test::ReadFileBytes(Path("real/new.kvx")) == expected);
    for (const auto& entry : fs::directory_iterator(Path("real")))
        EXPECT_EQ(entry.path().filename().string().find(".korvax"), std::string::npos) << "temporary left";

    // Devices are written, never replaced; a full device's reason is told.
    ToolRun run = Run({"encode", Path("in.png"), "/dev/null"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    if (fs::exists("/dev/full")) {
        // On Linux /dev/full can be opened normally and fails at the write, so this reaches the
        // error path after the opening has succeeded.
        run = Run({"encode", Path("in.png"), "/dev/full"});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find("/dev/full: cannot write: No space left on device"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
    ASSERT_EQ(Shell("mkfifo pipe.kvx"), 0);
    // Opening a pipe for writing blocks until there is a reader, so cat is started first, in the
    // background. The final wait lets cat finish before its copy is read, and the braces keep the
    // & from sending Shell's cd to the background too.
    ASSERT_EQ(Shell("{ cat pipe.kvx > from-pipe.kvx & } && " + Quote(KORVAX_CLI) + " encode -q in.png pipe.kvx && wait"),
              0);
    EXPECT_TRUE(fs::is_fifo(Path("pipe.kvx")));
    EXPECT_TRUE(test::ReadFileBytes(Path("from-pipe.kvx")) == expected);
}

TEST_F(Cli, BatchOfTwoInputsOfOneNameWritesNothing)
{
    fs::create_directories(Path("a"));
    fs::create_directories(Path("b"));
    WriteImage(Path("a/x.png"), Frame(3, 8));
    WriteImage(Path("b/x.ppm"), Frame(3, 8));
    WriteImage(Path("first.png"), Frame(3, 8));
    // a/x.png and b/x.ppm would both become out/x.kvx. first.png has no clash and stands first, so
    // the absent folder shows that the output names are compared before the first file is coded.
    ToolRun run = Run({"encode", Path("first.png"), Path("a/x.png"), Path("b/x.ppm"), "-o", Path("out")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("would both be written to"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(Cli, GreyOutputsHoldGrey)
{
    WriteImage(Path("grey.png"), Frame(1, 8));
    WriteImage(Path("colour.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("grey.png"), Path("grey.kvx"), "--lossless"}).exit_code, 0);
    ASSERT_EQ(Run({"encode", Path("colour.png"), Path("colour.kvx"), "--lossless"}).exit_code, 0);
    // A grey frame coded as three equal channels comes back grey.
    ASSERT_EQ(Run({"decode", Path("grey.kvx"), Path("grey.pgm")}).exit_code, 0);
    Raster grey = ReadImage(Path("grey.pgm"));
    EXPECT_EQ(grey.channels, 1);
    EXPECT_TRUE(grey.samples == Frame(1, 8).samples);
    EXPECT_EQ(test::ReadFileBytes(Path("grey.pgm"))[1], '5');
    // A grey file asked of a colour picture is the request's mistake: exit 1.
    ToolRun run = Run({"decode", Path("colour.kvx"), Path("colour.pgm")});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("a grey .pgm cannot hold this colour image"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("colour.pgm")));
    run = Run({"decode", Path("colour.kvx"), "-o", Path("batch"), "--format", "pgm"});
    EXPECT_EQ(run.exit_code, 1);
    // A one-component image asked for as .ppm is written in three channels.
    ASSERT_EQ(Run({"encode", Path("grey.png"), Path("one.j2k"), "--lossless"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("one.j2k"), Path("one.ppm")}).exit_code, 0);
    EXPECT_EQ(ReadImage(Path("one.ppm")).channels, 3);
}

TEST_F(Cli, NamesUpToTheNameLimit)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    // 255 bytes is the usual limit for one name on Linux file systems. A temporary name made by
    // adding to the output's name would exceed it here, while the output itself is still allowed.
    for (size_t length : {235u, 250u, 255u}) {
        // The four characters taken off are those of the extension, so the full name has exactly
        // the length under test.
        std::string kvx = std::string(length - 4, 'k') + ".kvx";
        std::string png = std::string(length - 4, 'p') + ".png";
        ToolRun run = Run({"encode", Path("in.png"), Path(kvx)});
        EXPECT_EQ(run.exit_code, 0) << length << ": " << run.err;
        run = Run({"decode", Path(kvx), Path(png)});
        EXPECT_EQ(run.exit_code, 0) << length << ": " << run.err;
        EXPECT_TRUE(fs::exists(Path(png))) << length;
    }
}

TEST_F(Cli, QuietVersionHelpAndStandardStreamsEverywhere)
{
    WriteImage(Path("in.ppm"), Frame(3, 8));
    const std::vector<std::vector<std::string>> quiet_runs = {
        {"encode", "-q", Path("in.ppm"), Path("a.kvx")}, {"decode", Path("a.kvx"), Path("a.png"), "-q"},
        {"export", "-q", Path("a.kvx"), Path("a.j2k")},  {"import", Path("a.j2k"), Path("b.kvx"), "--quiet"},
        {"info", "-q", Path("a.kvx")},                   {"demo", "-q", Path("demo")},
    };
    for (const auto& args : quiet_runs) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 0) << args[0] << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << args[0] << ": " << run.out;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"encode", "--version"}, {"decode", "x", "--version"}, {"info", "-V"}}) {
        ToolRun run = Run(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, "Version 2.2 Release\n") << args[0];
    }
    for (const char* command : {"encode", "decode", "info", "export", "import", "demo"}) {
        ToolRun run = Run({"help", command});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_EQ(run.out.rfind(std::string("usage: korvax ") + command, 0), 0u) << run.out;
    }
    // Standard input and output: the same bytes as through files.
    const std::string tool = Quote(KORVAX_CLI);
    ASSERT_EQ(Shell(tool + " encode - - --format kvx < in.ppm > piped.kvx"), 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("piped.kvx")) == test::ReadFileBytes(Path("a.kvx")));
    // Standard output gets the standard JP2 file unless --format says.
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("a.jp2")}).exit_code, 0);
    ASSERT_EQ(Shell(tool + " encode - - < in.ppm > piped-default"), 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("piped-default")) == test::ReadFileBytes(Path("a.jp2")));
    ASSERT_EQ(Shell(tool + " encode -q - - --format jp2 --lossless < in.ppm > piped.jp2"), 0);
    ASSERT_EQ(Shell("cat piped.jp2 | " + tool + " decode -q - - --format ppm > piped.ppm"), 0);
    EXPECT_TRUE(ReadImage(Path("piped.ppm")).samples == Frame(3, 8).samples);
}

// The components of PGX files STEM-0.pgx, STEM-1.pgx, ... as written by
// `decode OUTPUT.pgx`.
std::vector<ComponentPlane> ReadPgxFiles(const std::string& stem, size_t count)
{
    std::vector<ComponentPlane> planes;
    for (size_t c = 0; c < count; ++c) {
        ComponentPlane plane;
        std::string error;
        // A failed decode is recorded, but its plane is added all the same. The result thus has
        // count entries, and callers can index it by component number.
        EXPECT_TRUE(DecodePgx(test::ReadFileBytes(ComponentFile(stem, static_cast<int>(c))), plane, error)) << error;
        planes.push_back(std::move(plane));
    }
    return planes;
}

std::vector<int32_t> Channel(const Raster& raster, int32_t c)
{
    std::vector<int32_t> samples;
    // Samples of one pixel stand side by side, so channel c begins at index c and goes on in steps
    // of the channel count: channel 1 of 3 is at 1, 4, 7 and so on.
    for (size_t i = static_cast<size_t>(c); i < raster.samples.size(); i += static_cast<size_t>(raster.channels))
        samples.push_back(raster.samples[i]);
    return samples;
}

double PsnrOf(const Raster& original, const std::vector<ComponentPlane>& planes)
{
    // The squared errors of the channels are pooled before the logarithm is taken, which is not
    // the same as averaging one PSNR per channel. The planes must have at least the original's
    // channels and samples, since they are indexed without a check.
    double squared = 0.0;
    size_t n = 0;
    for (int32_t c = 0; c < original.channels; ++c) {
        std::vector<int32_t> a = Channel(original, c);
        for (size_t i = 0; i < a.size(); ++i) {
            double d = a[i] - planes[static_cast<size_t>(c)].samples[i];
            squared += d * d;
        }
        n += a.size();
    }
    // Identical pictures would divide by zero; 999 stands for their infinite PSNR and passes any
    // lower limit used here. The cast to double comes before the product because 65535 * 65535
    // does not fit in an int32_t.
    return squared == 0.0 ? 999.0 : 10.0 * std::log10(double(original.maxval) * original.maxval * double(n) / squared);
}

// Every option combination decodes to the image encoded: exactly with the
// 5/3 wavelet, within the budget and at a sound PSNR with the 9/7.
TEST_F(Cli, OptionCombinationsDecodeToTheEncodedImage)
{
    const struct {
        int32_t channels, bits;
        std::vector<std::string> options;
    } reversible[] = {
        {3, 8, {}},
        {3, 8, {"--levels", "0"}},
        {3, 8, {"--levels", "8", "--block", "32x16"}},
        {3, 8, {"--levels", "16"}},
        {1, 16, {"--levels", "30", "--order", "RPCL"}},
        {3, 8, {"--block", "4x1024", "--order", "RLCP"}},
        {3, 8, {"--precincts", "128x128,64x64,32x32", "--order", "RPCL"}},
        {3, 8, {"--precincts", "64x32", "--order", "PCRL", "--tile", "128x96"}},
        {3, 8, {"--order", "CPRL", "--tile", "100x70", "--tile-origin", "10,5", "--origin", "30,20"}},
        {3, 8, {"--guard-bits", "1", "--no-mct"}},
        {3, 8, {"--sop", "--eph", "--tlm", "--plt"}},
        {3, 8, {"--sop", "--plt", "--tile", "64x48", "--precincts", "32x32", "--order", "PCRL"}},
        {3, 8, {"--eph", "--tlm", "--tile", "50x40", "--order", "RLCP"}},
        {3, 16, {"--guard-bits", "4", "--levels", "3"}},
        {1, 8, {"--tile", "64x64"}},
        {2, 8, {"--order", "RPCL"}},
        {4, 16, {"--precincts", "32x32"}},
        {3, 8, {"--styles", "bypass"}},
        {3, 16, {"--styles", "reset,vcausal,pterm", "--order", "RPCL"}},
        {1, 8, {"--styles", "bypass,reset,termall,vcausal,pterm,segsym", "--levels", "20"}},
        {3, 8, {"--styles", "bypass,termall", "--tile", "96x64", "--sop", "--eph", "--plt", "--tlm"}},
    };
    for (const auto& c : reversible) {
        std::string label = std::to_string(c.channels) + "x" + std::to_string(c.bits);
        for (const std::string& o : c.options) label += " " + o;
        SCOPED_TRACE(label);
        Raster original = Frame(c.channels, c.bits, 181, 143);
        WriteImage(Path("in.png"), original);
        std::vector<std::string> args = {"encode", "-q", Path("in.png"), Path("out.j2k"), "--lossless"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = Run(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(Run({"decode", "-q", Path("out.j2k"), Path("back.pgx")}).exit_code, 0);
        std::vector<ComponentPlane> planes = ReadPgxFiles(Path("back"), static_cast<size_t>(c.channels));
        for (int32_t k = 0; k < c.channels; ++k) EXPECT_TRUE(std::ranges::equal(planes[k].samples, Channel(original, k))) << k;
        EXPECT_EQ(planes[0].precision, c.bits);
    }
    // Too few guard bits for the 5/3 and the RCT: refused with the reason,
    // never a codestream that does not decode.
    WriteImage(Path("noise.png"), Noise(181, 143, 3, 5));
    ToolRun refused = Run({"encode", Path("noise.png"), Path("g0.j2k"), "--lossless", "--guard-bits", "0"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_NE(refused.err.find("more bit-planes than the guard bits allow"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(Path("g0.j2k")));
    // At the default guard bits too (1-bit RGB noise, whose colour
    // differences the 5/3 spreads past two guard bits; a picture of the
    // round-trip campaign): the refusal names the option that gives more,
    // and with it the picture comes back exactly.
    const std::string rgb1 = std::string(KORVAX_TEST_DATA_DIR) + "/rgb1_noise_17x36.ppm";
    refused = Run({"encode", rgb1, Path("g2.j2k"), "--lossless"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_NE(refused.err.find("the default --guard-bits 2"), std::string::npos) << refused.err;
    ASSERT_EQ(Run({"encode", rgb1, Path("g3.j2k"), "--lossless", "--guard-bits", "3"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", Path("g3.j2k"), Path("g3.ppm")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("g3.ppm")) == test::ReadFileBytes(rgb1));
    // The last of several layers holds every pass: lossless too.
    WriteImage(Path("in.ppm"), Frame(3, 8, 181, 143));
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("layers.j2k"), "--bpp", "0.5,1,2,64"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", Path("layers.j2k"), Path("layers.ppm")}).exit_code, 0);
    EXPECT_TRUE(ReadImage(Path("layers.ppm")).samples == Frame(3, 8, 181, 143).samples);

    const struct {
        double bpp;
        double min_psnr;
        std::vector<std::string> options;
    } irreversible[] = {
        {1.0, 33.0, {}},
        {2.0, 36.0, {"--tile", "96x96", "--order", "RPCL", "--sop", "--eph", "--tlm", "--plt"}},
        {3.0, 38.0, {"--levels", "7", "--precincts", "64x64", "--order", "CPRL", "--block", "16x16"}},
        {1.5, 33.0, {"--no-mct", "--guard-bits", "3"}},
        {1.0, 33.0, {"--styles", "bypass,termall,segsym"}},
        {2.0, 36.0, {"--styles", "bypass,reset,vcausal", "--tile", "160x120", "--plt"}},
    };
    const Raster photo = Frame(3, 8, 320, 240);
    WriteImage(Path("photo.ppm"), photo);
    for (const auto& c : irreversible) {
        std::string label = "bpp " + std::to_string(c.bpp);
        for (const std::string& o : c.options) label += " " + o;
        SCOPED_TRACE(label);
        std::vector<std::string> args = {"encode", "-q", Path("photo.ppm"), Path("lossy.jp2"), "--irreversible",
                                         "--bpp", std::to_string(c.bpp)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = Run(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const double budget = c.bpp * 320 * 240 / 8;
        const double bytes = static_cast<double>(fs::file_size(Path("lossy.jp2")));
        EXPECT_LE(bytes, budget);
        // Near the budget, unless every pass fits below it (a budget of 100
        // bits per pixel holds every pass of the 9/7; --lossless is the 5/3's).
        *(std::find(args.begin(), args.end(), "--bpp") + 1) = "100";
        args[3] = Path("all.jp2");
        ASSERT_EQ(Run(args).exit_code, 0);
        EXPECT_GE(bytes, std::min(budget * 0.995, static_cast<double>(fs::file_size(Path("all.jp2")))));
        ASSERT_EQ(Run({"decode", "-q", Path("lossy.jp2"), Path("lossy.pgx")}).exit_code, 0);
        EXPECT_GE(PsnrOf(photo, ReadPgxFiles(Path("lossy"), 3)), c.min_psnr);
    }
}

// Reads n bytes as one big-endian number, with n up to 4. The checked at() throws beyond the end,
// so a wrong length met while walking the markers fails the test instead of reading outside the
// vector.
uint32_t Big(const std::vector<uint8_t>& d, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | d.at(at + static_cast<size_t>(i));
    return v;
}

// TLM entries are the tile-parts' lengths, PLT lengths add up to each
// tile-part's data and every packet starts with its SOP, numbered from 0.
TEST_F(Cli, IndexSegmentsAndMarkersDescribeThePackets)
{
    WriteImage(Path("in.ppm"), Frame(3, 8, 181, 143));
    ASSERT_EQ(Run({"encode", "-q", Path("in.ppm"), Path("s.j2k"), "--sop", "--eph", "--tlm", "--plt", "--tile",
                   "64x64", "--precincts", "32x32", "--bpp", "2,6,16", "--order", "RPCL"})
                  .exit_code,
              0);
    const std::vector<uint8_t> d = test::ReadFileBytes(Path("s.j2k"));
    // Starts behind the two bytes of the SOC marker, which has no length field.
    size_t at = 2;
    std::vector<std::pair<uint32_t, uint32_t>> tlm;
    // Goes through the segments of the main header up to the first SOT. A segment's length counts
    // its own two bytes but not the marker, hence the step of 2 + length to the next one.
    while (Big(d, at, 2) != 0xFF90) {
        const uint32_t length = Big(d, at + 2, 2);
        if (Big(d, at, 2) == 0xFF55) {
            // This byte says how wide the entries are: two bytes for the tile number and four for
            // the length. The loop below relies on it when it advances by 6.
            EXPECT_EQ(d[at + 5], 0x60);
            for (size_t k = at + 6; k < at + 2 + length; k += 6) tlm.emplace_back(Big(d, k, 2), Big(d, k + 2, 4));
        }
        at += 2 + length;
    }
    // Tiles of 64 x 64 divide 181 x 143 into 3 columns and 3 rows, with one tile-part each.
    ASSERT_EQ(tlm.size(), 9u);
    size_t tile = 0;
    while (Big(d, at, 2) == 0xFF90) {
        // Psot counts from the first byte of the SOT marker, so at + psot is where the next
        // tile-part or the end marker has to be.
        const uint32_t psot = Big(d, at + 6, 4);
        ASSERT_LT(tile, tlm.size());
        EXPECT_EQ(tlm[tile], std::make_pair(Big(d, at + 4, 2), psot));
        // The SOT segment is 12 bytes long with its marker; the tile-part's own header segments
        // follow up to the SOD.
        size_t header = at + 12;
        std::vector<uint32_t> lengths;
        while (Big(d, header, 2) != 0xFF93) {
            const uint32_t length = Big(d, header + 2, 2);
            if (Big(d, header, 2) == 0xFF58) {
                uint32_t v = 0;
                for (size_t k = header + 5; k < header + 2 + length; ++k) {
                    // Packet lengths are stored in groups of 7 bits, highest first, and a set top
                    // bit means that another byte follows: 81 00 is 1 * 128 + 0 = 128.
                    v = v << 7 | (d[k] & 0x7F);
                    if ((d[k] & 0x80) == 0) {
                        lengths.push_back(v);
                        v = 0;
                    }
                }
            }
            header += 2 + length;
        }
        size_t packet = header + 2;
        for (size_t n = 0; n < lengths.size(); ++n) {
            EXPECT_EQ(Big(d, packet, 2), 0xFF91u) << tile << " " << n;
            // The number stands behind the marker and the two-byte length of the SOP segment. The
            // count begins again with each tile-part, as lengths is built anew for it.
            EXPECT_EQ(Big(d, packet + 4, 2), n);
            packet += lengths[n];
        }
        // Without PLT segments lengths would be empty and packet would still stand at the start of
        // the data, so this check also notices that they are missing.
        EXPECT_EQ(packet, at + psot) << "the packets fill the tile-part";
        at += psot;
        ++tile;
    }
    EXPECT_EQ(tile, 9u);
    // The last jump by psot must land exactly on the EOC marker, which confirms the sum of the
    // tile-part lengths.
    EXPECT_EQ(Big(d, at, 2), 0xFFD9u);
}

TEST_F(Cli, PsnrTargetGivesTheSmallestFileThatReachesIt)
{
    const Raster photo = Frame(3, 8, 200, 150);
    WriteImage(Path("photo.ppm"), photo);
    // The size reached for the previous target. The targets rise, so the files have to grow with
    // them.
    uintmax_t previous = 0;
    for (double target : {30.0, 36.0, 42.0}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(Run({"encode", "-q", Path("photo.ppm"), Path("p.j2k"), "--irreversible", "--psnr",
                       std::to_string(target)})
                      .exit_code,
                  0);
        ASSERT_EQ(Run({"decode", "-q", Path("p.j2k"), Path("p.pgx")}).exit_code, 0);
        const double reached = PsnrOf(photo, ReadPgxFiles(Path("p"), 3));
        EXPECT_GE(reached, target);
        // A file 5 % smaller no longer reaches the target.
        const uintmax_t smaller = fs::file_size(Path("p.j2k")) * 95 / 100;
        ASSERT_EQ(Run({"encode", "-q", Path("photo.ppm"), Path("s.j2k"), "--irreversible", "--size",
                       std::to_string(smaller)})
                      .exit_code,
                  0);
        ASSERT_EQ(Run({"decode", "-q", Path("s.j2k"), Path("s.pgx")}).exit_code, 0);
        // Checks the size to within 5 percent: if a file that much smaller still reached the
        // target, the search stopped too early.
        EXPECT_LT(PsnrOf(photo, ReadPgxFiles(Path("s"), 3)), target) << "not the smallest file";
        EXPECT_GT(fs::file_size(Path("p.j2k")), previous);
        previous = fs::file_size(Path("p.j2k"));
    }
}

// A JP2 output reaches its target as a codestream does; a target beyond
// every pass is refused naming the option and the PSNR there is.
TEST_F(Cli, PsnrTargetsInJp2FilesAndOutOfReach)
{
    WriteImage(Path("pixel.pgm"), Frame(1, 8, 1, 1));
    ASSERT_EQ(Run({"encode", "-q", Path("pixel.pgm"), Path("pixel.jp2"), "--psnr", "40"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", Path("pixel.jp2"), Path("pixel-back.pgm")}).exit_code, 0);
    Raster sixteen = Frame(3, 8, 40, 30);
    sixteen.bit_depth = 16;
    sixteen.maxval = 65535;
    for (uint16_t& v : sixteen.samples) v = static_cast<uint16_t>(v * 257);
    WriteImage(Path("sixteen.ppm"), sixteen);
    const ToolRun refused = Run({"encode", Path("sixteen.ppm"), Path("s.jp2"), "--irreversible", "--guard-bits", "7",
                                 "--psnr", "180"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_NE(refused.err.find("(--psnr 180)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("every coding pass gives"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(Path("s.jp2")));
}

// Rates whose byte budgets round to the same numbers (and to less than a
// JP2 file's boxes) make empty layers, not a refusal.
TEST_F(Cli, BppListsWhoseBudgetsRoundAlike)
{
    WriteImage(Path("thin.pgm"), Frame(1, 8, 153, 7));
    // 2, 3, 3 and 179 bytes; a JP2 file's boxes leave its lower layers none.
    for (const auto& [output, rates, bytes] : {std::tuple{"thin.j2k", "0.0188,0.0281,0.0288,1.34", 179u},
                                               std::tuple{"thin.jp2", "0.0188,0.0281,0.0288,2.5", 334u}}) {
        SCOPED_TRACE(output);
        const ToolRun run = Run({"encode", "-q", Path("thin.pgm"), Path(output), "--bpp", rates});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_LE(fs::file_size(Path(output)), bytes);
        EXPECT_EQ(Run({"decode", "-q", Path(output), Path("back.pgm")}).exit_code, 0);
    }
}

TEST_F(Cli, PrecisionAndSignAreKept)
{
    // A 12-bit PGM is coded as 12 bits and comes back with maxval 4095.
    Raster twelve = Frame(1, 8, 97, 61);
    // The raster now has 16-bit samples with a maxval of 4095; the 12 bits of precision are told
    // by maxval alone, and the encoder has to go by it.
    twelve.bit_depth = 16;
    twelve.maxval = 4095;
    // Widens 8 bits to 12 and copies the low four bits into the new ones: 255 becomes 4080 + 15 =
    // 4095. Plain multiplication would leave those bits zero, and their loss would go unnoticed.
    for (uint16_t& v : twelve.samples) v = static_cast<uint16_t>(v * 16 + (v & 15));
    WriteImage(Path("twelve.pgm"), twelve);
    ASSERT_EQ(Run({"encode", "-q", Path("twelve.pgm"), Path("twelve.jp2"), "--lossless"}).exit_code, 0);
    ToolRun run = Run({"info", Path("twelve.jp2")});
    EXPECT_NE(run.out.find("1 x 12-bit unsigned"), std::string::npos) << run.out;
    ASSERT_EQ(Run({"decode", "-q", Path("twelve.jp2"), Path("back.pgm")}).exit_code, 0);
    Raster back = ReadImage(Path("back.pgm"));
    EXPECT_EQ(back.maxval, 4095);
    EXPECT_TRUE(back.samples == twelve.samples);

    // Signed PGX of 1 and 13 bits, either byte order.
    for (int32_t depth : {1, 5, 13}) {
        SCOPED_TRACE(depth);
        ComponentPlane plane;
        plane.width = 45;
        plane.height = 33;
        plane.precision = depth;
        // Depth 1 is unsigned with the values 0 and 1. Depths 5 and 13 are signed and run from -16
        // to 15 and from -4096 to 4095.
        plane.is_signed = depth > 1;
        const int32_t low = plane.is_signed ? -(1 << (depth - 1)) : 0;
        const int32_t span = 1 << depth;
        // 37 is odd and span a power of two, so the values repeat after span steps and not sooner:
        // at depth 5 the 1485 samples take on all 32 values, both extremes included.
        for (int32_t i = 0; i < plane.width * plane.height; ++i) plane.samples.push_back(low + (i * 37) % span);
        WriteBytes(Path("in.pgx"), EncodePgx(plane));
        ASSERT_EQ(Run({"encode", "-q", Path("in.pgx"), Path("pgx.j2k"), "--lossless"}).exit_code, 0);
        ASSERT_EQ(Run({"decode", "-q", Path("pgx.j2k"), Path("out.pgx")}).exit_code, 0);
        // Comparing the files covers the PGX header too, with its sign, depth and byte order.
        EXPECT_TRUE(test::ReadFileBytes(Path("out-0.pgx")) == test::ReadFileBytes(Path("in.pgx")));
    }
}

TEST_F(Cli, Jp2FilesAreValidAndExportWraps)
{
    WriteImage(Path("rgb.png"), Frame(3, 8, 120, 80));
    WriteImage(Path("grey.png"), Frame(1, 16, 120, 80));
    WriteImage(Path("rgba.png"), Frame(4, 8, 120, 80));
    // Collects the files from the different ways of making a JP2, so that the same structural
    // checks can be run over them at the end.
    std::vector<std::string> files;
    for (const char* name : {"rgb", "grey", "rgba"}) {
        ToolRun run = Run({"encode", "-q", Path(std::string(name) + ".png"), Path(std::string(name) + ".jp2"),
                           "--lossless"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        files.push_back(Path(std::string(name) + ".jp2"));
    }
    // Tiles with their parameters once in the main header, and the markers.
    ToolRun tiled = Run({"encode", "-q", Path("rgb.png"), Path("tiled.jp2"), "--tile", "32x32", "--irreversible",
                         "--bpp", "4,8", "--sop", "--eph", "--tlm", "--plt", "--order", "CPRL"});
    ASSERT_EQ(tiled.exit_code, 0) << tiled.err;
    files.push_back(Path("tiled.jp2"));
    // Components of different precisions get a bits-per-component box.
    {
        Image image;
        image.x1 = 30;
        image.y1 = 20;
        image.num_components = 2;
        image.components.resize(2);
        image.components[0].precision = 10;
        image.components[1].precision = 4;
        image.components[1].is_signed = 1;
        // 30 x 20 makes 600 samples. 700 needs the full 10 bits, and -3 lies within the -8 to 7 of
        // the signed 4-bit component.
        for (ImageComponent& c : image.components) c.samples.assign(600, c.is_signed ? -3 : 700);
        std::vector<uint8_t> jp2;
        CodecHandle codec = CreateCodec();
        ASSERT_TRUE(EncodeWithSettings(*codec, image, EncodeSettings{}, OutputFormat::JP2, jp2).Ok());
        // Copied to a string so that find can look for box names among the binary data.
        const std::string bytes(jp2.begin(), jp2.end());
        const size_t bpcc = bytes.find("bpcc");
        ASSERT_NE(bpcc, std::string::npos);
        // An entry holds the depth minus one with the sign in the top bit: 10 unsigned bits give
        // 9, and 4 signed bits give 3 + 0x80 = 0x83.
        EXPECT_EQ(jp2[bpcc + 4], 9);
        EXPECT_EQ(jp2[bpcc + 5], 0x83);
        // The depth byte comes after the name (4), height (4), width (4) and component count (2),
        // so 14 bytes from the start of the name.
        EXPECT_EQ(jp2[bytes.find("ihdr") + 14], 255) << "the image header defers to bpcc";
        WriteBytes(Path("mixed.jp2"), jp2);
        files.push_back(Path("mixed.jp2"));
    }
    ASSERT_EQ(Run({"encode", "-q", Path("rgb.png"), Path("rgb.kvx")}).exit_code, 0);
    ToolRun run = Run({"export", "-q", Path("rgb.kvx"), Path("exported.jp2")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    files.push_back(Path("exported.jp2"));
    for (const std::string& file : files) {
        std::vector<uint8_t> bytes = test::ReadFileBytes(file);
        ASSERT_GT(bytes.size(), 80u);
        // A box begins with a four-byte length and then its type. The signature box is 12 bytes
        // long, which puts the type of the next one at 12 + 4 = 16.
        EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "jP  ");
        EXPECT_EQ(std::string(bytes.begin() + 16, bytes.begin() + 20), "ftyp");
        EXPECT_EQ(InspectFile(bytes).container, Container::JP2) << file;
    }
    ASSERT_EQ(Run({"decode", "-q", Path("exported.jp2"), Path("exported.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", "-q", Path("rgb.kvx"), Path("kvx.ppm")}).exit_code, 0);
    EXPECT_TRUE(test::ReadFileBytes(Path("exported.ppm")) == test::ReadFileBytes(Path("kvx.ppm")));
    // The checks before this line have run by now; the skip tells that the outside validator did
    // not take part.
    if (!fs::exists("/usr/bin/jpylyzer")) GTEST_SKIP() << "jpylyzer (python3-jpylyzer) validates JP2 files in CI";
    for (const std::string& file : files) {
        std::string report = Path("report.xml");
        // The exit status is not looked at. If the validator fails or writes nothing, the text
        // searched for below is missing and the test fails there.
        std::system(("jpylyzer " + Quote(file) + " > " + Quote(report)).c_str());
        EXPECT_NE(ReadText(report).find("<isValid format=\"jp2\">True</isValid>"), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace korvax::tool

namespace korvax::tool {
namespace {

// The rows y0 .. y0 + h - 1 and columns x0 .. x0 + w - 1 of a raster.
RasterSamples Crop(const Raster& r, int32_t x0, int32_t y0, int32_t w, int32_t h)
{
    // Samples are interleaved, so the columns are scaled by the channel count: x0 = 101 with three
    // channels starts at index 303 of the row. The window has to lie within the raster, as nothing
    // here checks it.
    RasterSamples out;
    for (int32_t y = y0; y < y0 + h; ++y)
        for (int32_t x = x0 * r.channels; x < (x0 + w) * r.channels; ++x)
            out.push_back(r.samples[static_cast<size_t>(y) * r.width * r.channels + x]);
    return out;
}

TEST_F(Cli, ReduceAndRegionDecodePartOfTheImage)
{
    WriteImage(Path("in.png"), Frame(3, 8));
    ASSERT_EQ(Run({"encode", Path("in.png"), Path("in.kvx"), "--rate", "40"}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("in.kvx"), Path("full.ppm")}).exit_code, 0);
    ASSERT_EQ(Run({"decode", Path("in.kvx"), Path("half.ppm"), "--reduce", "1"}).exit_code, 0);
    ToolRun run = Run({"decode", Path("in.kvx"), Path("window.ppm"), "--region", "101,50,200,121"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("200 x 121"), std::string::npos) << run.out;
    run = Run({"decode", Path("in.kvx"), Path("half-window.ppm"), "--reduce", "1", "--region", "101,50,200,121"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    Raster full = ReadImage(Path("full.ppm")), half = ReadImage(Path("half.ppm"));
    Raster window = ReadImage(Path("window.ppm")), half_window = ReadImage(Path("half-window.ppm"));
    EXPECT_EQ(half.width, 320);
    EXPECT_EQ(half.height, 240);
    EXPECT_EQ(window.samples, Crop(full, 101, 50, 200, 121));
    // ceil(101 / 2) = 51 to ceil(301 / 2) = 151, ceil(50 / 2) = 25 to ceil(171 / 2) = 86.
    EXPECT_EQ(half_window.width, 100);
    EXPECT_EQ(half_window.height, 61);
    EXPECT_EQ(half_window.samples, Crop(half, 51, 25, 100, 61));

    EXPECT_EQ(Run({"decode", Path("in.kvx"), Path("x.ppm"), "--region", "1,2,3"}).exit_code, 1);
    EXPECT_EQ(Run({"decode", Path("in.kvx"), Path("x.ppm"), "--reduce", "-1"}).exit_code, 1);
    // A request that does not fit the file is a usage error in the
    // picture's terms, and writes nothing.
    const struct {
        std::vector<std::string> options;
        const char* message;
    } misfits[] = {
        {{"--region", "700,0,10,10"}, "the region 700,0 (10 x 10) lies outside the 640 x 480 picture"},
        {{"--region", "0,0,640,480", "--reduce", "9"}, "--reduce 9 is more than the 5 decomposition levels"},
        {{"--reduce", "6"}, "--reduce 6 is more than the 5 decomposition levels of the 640 x 480 picture"},
        {{"--region", "639,0,1,10", "--reduce", "3"},
         "--reduce 3 leaves nothing of the region 639,0 (1 x 10) of the 640 x 480 picture (0 x 2)"},
    };
    for (const auto& m : misfits) {
        std::vector<std::string> args = {"decode", Path("in.kvx"), Path("x.ppm")};
        args.insert(args.end(), m.options.begin(), m.options.end());
        run = Run(args);
        EXPECT_EQ(run.exit_code, 1) << m.message;
        EXPECT_NE(run.err.find(m.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("SIZ segment"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(Path("x.ppm")));
    }
}

}  // namespace
}  // namespace korvax::tool
