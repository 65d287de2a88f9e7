// Writes the seed corpora of the fuzz targets into <folder>/codestream,
// <folder>/read_file and <folder>/round_trip:
//  - small codestreams of this codec over the coding parameters the decoder
//    reads (tests/own_codestreams.h), every code-block style and up to 32
//    decomposition levels among them, and with packed packet headers and
//    progression volumes (tests/feature_codestreams.h),
//  - the same files scrambled and wrapped in JP2 boxes, and files written by
//    KORVAX_WRITE of the test picture at a few rates, for the file reader,
//  - choice bytes covering every frame kind for the round-trip target.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "api/container.h"
#include "fuzz_support.h"
#include "korvax.h"
#include "feature_codestreams.h"
#include "own_codestreams.h"
#include "test_picture.h"

namespace fs = std::filesystem;
using namespace korvax;

namespace {

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    if (!fuzz::WriteScratchFile(path.string(), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void PutBig(std::vector<uint8_t>& out, uint32_t value, int n)
{
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutBox(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& contents)
{
    PutBig(out, static_cast<uint32_t>(8 + contents.size()), 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type[i]));
    out.insert(out.end(), contents.begin(), contents.end());
}

// A JP2 file around the codestream: signature, file type, header (image
// header and colour box, colr) and the contiguous codestream box.
std::vector<uint8_t> WrapJp2(const std::vector<uint8_t>& codestream, int32_t width, int32_t height,
                             int32_t components)
{
    std::vector<uint8_t> out;
    PutBox(out, "jP  ", {0x0D, 0x0A, 0x87, 0x0A});
    std::vector<uint8_t> ftyp;
    for (char ch : std::string("jp2 \0\0\0\0jp2 ", 12)) ftyp.push_back(static_cast<uint8_t>(ch));
    PutBox(out, "ftyp", ftyp);
    std::vector<uint8_t> ihdr;
    PutBig(ihdr, static_cast<uint32_t>(height), 4);
    PutBig(ihdr, static_cast<uint32_t>(width), 4);
    PutBig(ihdr, static_cast<uint32_t>(components), 2);
    ihdr.insert(ihdr.end(), {7, 7, 0, 0});
    std::vector<uint8_t> colr = {1, 0, 0, 0, 0, 0, static_cast<uint8_t>(components == 3 ? 16 : 17)};
    std::vector<uint8_t> jp2h;
    PutBox(jp2h, "ihdr", ihdr);
    PutBox(jp2h, "colr", colr);
    PutBox(out, "jp2h", jp2h);
    PutBox(out, "jp2c", codestream);
    return out;
}

std::vector<uint8_t> FlipScrambling(std::vector<uint8_t> bytes)
{
    ScrambleBytes(bytes.data(), static_cast<int32_t>(bytes.size()), SCRAMBLE_KEY);
    return bytes;
}

int WriteCodestreams(const fs::path& codestream_dir, const fs::path& file_dir)
{
    int written = 0;
    std::vector<test::OwnCodestream> streams = test::SmallOwnCodestreams();
    for (test::OwnCodestream& own : test::PackedAndVolumeCodestreams()) streams.push_back(std::move(own));
    for (const test::OwnCodestream& own : streams) {
        WriteFile(codestream_dir / (own.name + ".j2k"), own.bytes);
        WriteFile(file_dir / (own.name + ".j2k"), own.bytes);
        WriteFile(file_dir / (own.name + ".kvx"), FlipScrambling(own.bytes));
        WriteFile(file_dir / (own.name + ".jp2"), WrapJp2(own.bytes, own.width, own.height, own.components));
        written += 4;
    }
    return written;
}

// Files of the public encoder: the frame sizes at low rates (small files)
// and 16-bit samples.
int WriteEntryFiles(const fs::path& codestream_dir, const fs::path& file_dir)
{
    struct EntryFile {
        int32_t width, height, bits, rate;
    };
    constexpr EntryFile FILES[] = {{640, 480, 8, 2}, {640, 480, 16, 4}, {800, 600, 8, 1}, {1024, 768, 8, 1}};
    int written = 0;
    for (const EntryFile& e : FILES) {
        // The test picture in the host's sample order.
        const size_t sample_bytes = e.bits == 16 ? 2 : 1;
        const std::vector<uint16_t> samples = korvax::pictures::TestPicture({e.width, e.height, 3, e.bits});
        std::vector<uint8_t> frame(samples.size() * sample_bytes);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (sample_bytes == 2) std::memcpy(&frame[2 * i], &samples[i], 2);
            else frame[i] = static_cast<uint8_t>(samples[i]);
        }
        std::string name = "entry_" + std::to_string(e.width) + "x" + std::to_string(e.height) + "_" +
                           std::to_string(e.bits) + "bit_rate" + std::to_string(e.rate);
        fs::path path = file_dir / (name + ".kvx");
        fs::remove(path);
        _JPEG2K_CORE_PROPERTIES p;
        KORVAX_INIT(&p);
        p.pixels = frame.data();
        p.width = e.width;
        p.height = e.height;
        p.stride = 3 * e.width;
        p.bits_per_sample = e.bits;
        p.channel_order = 1;
        p.rate = e.rate;
        p.file_name = path.c_str();
        if (KORVAX_WRITE(&p, KORVAX_IO_ENCODE_FILE) != KORVAX_OK) {
            std::fprintf(stderr, "KORVAX_WRITE failed for %s\n", name.c_str());
            KORVAX_FREE(&p);
            return -1;
        }
        std::vector<uint8_t> scrambled(p.output_buffer, p.output_buffer + p.output_length);
        KORVAX_FREE(&p);
        WriteFile(codestream_dir / (name + ".j2k"), FlipScrambling(scrambled));
        written += 2;
    }
    return written;
}

// Choice bytes of the round-trip target: each frame size, sample width,
// channel and row order at the lossless-sized and at a small rate, with a
// few tile patterns.
int WriteRoundTripSeeds(const fs::path& dir)
{
    std::mt19937 random(23);
    int written = 0;
    for (int32_t kind = 0; kind < 24; ++kind) {
        std::vector<uint8_t> seed;
        seed.push_back(static_cast<uint8_t>(kind % 3 | (kind / 3 % 2) << 2 | (kind / 6 % 2) << 3 |
                                            (kind / 12 % 2) << 4));
        seed.push_back(static_cast<uint8_t>(kind % 5));
        seed.push_back(static_cast<uint8_t>(kind % 2 == 0 ? 1 : 2 * (kind + 3)));
        seed.push_back(static_cast<uint8_t>(kind * 11));
        seed.push_back(static_cast<uint8_t>(kind * 37));
        seed.push_back(static_cast<uint8_t>(kind % 9));
        for (int32_t i = 0; i < 3 * 16 * 16; ++i) seed.push_back(static_cast<uint8_t>(random()));
        WriteFile(dir / ("frame" + std::to_string(kind) + ".bin"), seed);
        ++written;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    fs::path codestream_dir = root / "codestream", file_dir = root / "read_file", trip_dir = root / "round_trip";
    for (const fs::path& dir : {codestream_dir, file_dir, trip_dir}) fs::create_directories(dir);
    int a = WriteCodestreams(codestream_dir, file_dir);
    int b = WriteEntryFiles(codestream_dir, file_dir);
    int c = WriteRoundTripSeeds(trip_dir);
    if (a < 0 || b < 0 || c < 0) return 1;
    std::printf("wrote %d seed files into %s\n", a + b + c, root.c_str());
    return 0;
}
