// A plain model of tier-1 coding, written straight from its textbook form:
// the MQ coder with a state index and an MPS per context, SWITCH applied on
// an LPS, and the passes over a row-major block, contexts counted from the
// neighbours' significance. It shares nothing with the codec: not its
// tables, its layout or its band norms (a pass's distortion estimate comes
// unweighted, with its bit-plane; the tests weigh it as the codec does).
// The tests check the codec's optimised coder against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace korvax::reference {

struct QeRow {
    uint32_t qe;
    int32_t nmps;
    int32_t nlps;
    int32_t switch_mps;
};

// Table C.2.
inline constexpr QeRow TABLE_C2[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},  {0x0521, 5, 29, 0},
    {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},  {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0},
    {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0}, {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1},
    {0x5401, 16, 14, 0}, {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0}, {0x1C01, 25, 22, 0},
    {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0}, {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0},
    {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0}, {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0},
    {0x02A1, 36, 33, 0}, {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0}, {0x0005, 45, 42, 0},
    {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

struct ContextModel {
    int32_t index[32] = {};
    int32_t mps[32] = {};

    void Reset()
    {
        for (int32_t i = 0; i < 32; ++i) index[i] = mps[i] = 0;
    }
    // The start of every code-block (Table D.7).
    void SeedForBlock()
    {
        Reset();
        index[18] = 46;
        index[0] = 3;
        index[1] = 4;
    }
};

// The encoder of C.2; bytes[0] is the byte before the codeword.
struct MqEncoderModel {
    std::vector<uint8_t> bytes;
    size_t bp = 0;
    uint32_t a = 0;
    uint32_t c = 0;
    int32_t ct = 0;
    ContextModel cx;
    int32_t carries_into_ff = 0;  // how often a carry turned the pending byte into 0xFF

    uint8_t& B()
    {
        if (bp >= bytes.size()) bytes.resize(bp + 1, 0);
        return bytes[bp];
    }
    void Start(uint8_t before = 0)
    {
        bytes.assign(1, before);
        bp = 0;
        a = 0x8000;
        c = 0;
        ct = 12;
        if (B() == 0xFF) ct = 13;
    }
    void ByteOut()
    {
        if (B() == 0xFF) {
            ++bp;
            B() = static_cast<uint8_t>(c >> 20);
            c &= 0xFFFFF;
            ct = 7;
        } else if (c < 0x8000000) {
            ++bp;
            B() = static_cast<uint8_t>(c >> 19);
            c &= 0x7FFFF;
            ct = 8;
        } else {
            ++B();
            if (B() == 0xFF) {
                ++carries_into_ff;
                c &= 0x7FFFFFF;
                ++bp;
                B() = static_cast<uint8_t>(c >> 20);
                c &= 0xFFFFF;
                ct = 7;
            } else {
                ++bp;
                B() = static_cast<uint8_t>(c >> 19);
                c &= 0x7FFFF;
                ct = 8;
            }
        }
    }
    void RenormE()
    {
        do {
            a <<= 1;
            c <<= 1;
            --ct;
            if (ct == 0) ByteOut();
        } while ((a & 0x8000) == 0);
    }
    void CodeMps(int32_t n)
    {
        const uint32_t qe = TABLE_C2[cx.index[n]].qe;
        a -= qe;
        if ((a & 0x8000) == 0) {
            if (a < qe)
                a = qe;
            else
                c += qe;
            cx.index[n] = TABLE_C2[cx.index[n]].nmps;
            RenormE();
        } else {
            c += qe;
        }
    }
    void CodeLps(int32_t n)
    {
        const uint32_t qe = TABLE_C2[cx.index[n]].qe;
        a -= qe;
        if (a < qe)
            c += qe;
        else
            a = qe;
        if (TABLE_C2[cx.index[n]].switch_mps == 1) cx.mps[n] = 1 - cx.mps[n];
        cx.index[n] = TABLE_C2[cx.index[n]].nlps;
        RenormE();
    }
    void Encode(int32_t n, int32_t d)
    {
        if (d == cx.mps[n])
            CodeMps(n);
        else
            CodeLps(n);
    }
    void Flush()
    {
        const uint32_t temp = c + a;
        c |= 0xFFFF;
        if (c >= temp) c -= 0x8000;
        c <<= ct;
        ByteOut();
        c <<= ct;
        ByteOut();
        if (B() != 0xFF) ++bp;
    }
    // Predictable termination (D.4.2): the bits of C down to the top of the
    // smallest interval, 12 - CT of them, then the pending byte unless it
    // is 0xFF.
    void FlushPredictable()
    {
        int32_t k = 11 - ct + 1;
        while (k > 0) {
            c <<= ct;
            ct = 0;
            ByteOut();
            k -= ct;
        }
        if (B() != 0xFF) ++bp;
    }
    int32_t BytesWritten() const { return static_cast<int32_t>(bp) - 1; }
    // The first n bytes after the byte before the codeword (0 past the end).
    std::vector<uint8_t> Codeword(int32_t n) const
    {
        std::vector<uint8_t> out(static_cast<size_t>(std::max(n, 0)), 0);
        for (size_t i = 0; i < out.size() && i + 1 < bytes.size(); ++i) out[i] = bytes[i + 1];
        return out;
    }
};

// The decoder of C.3, reading nothing at or past the end of its input.
struct MqDecoderModel {
    const uint8_t* data = nullptr;
    size_t length = 0;
    size_t bp = 0;
    uint32_t a = 0;
    uint32_t c = 0;
    int32_t ct = 0;
    ContextModel cx;

    uint32_t ByteAt(size_t i) const { return i < length ? data[i] : 0xFF; }
    void ByteIn()
    {
        if (bp >= length) {
            c += 0xFF00;
            ct = 8;
        } else if (ByteAt(bp) == 0xFF) {
            if (ByteAt(bp + 1) > 0x8F) {
                c += 0xFF00;
                ct = 8;
            } else {
                ++bp;
                c += ByteAt(bp) << 9;
                ct = 7;
            }
        } else {
            ++bp;
            c += ByteAt(bp) << 8;
            ct = 8;
        }
    }
    void Start(const uint8_t* input, size_t n)
    {
        data = input;
        length = n;
        bp = 0;
        c = ByteAt(0) << 16;
        ByteIn();
        c <<= 7;
        ct -= 7;
        a = 0x8000;
    }
    void RenormD()
    {
        do {
            if (ct == 0) ByteIn();
            a <<= 1;
            c <<= 1;
            --ct;
        } while ((a & 0x8000) == 0);
    }
    int32_t Decode(int32_t n)
    {
        const QeRow& row = TABLE_C2[cx.index[n]];
        int32_t d;
        a -= row.qe;
        if ((c >> 16) < row.qe) {
            if (a < row.qe) {
                a = row.qe;
                d = cx.mps[n];
                cx.index[n] = row.nmps;
            } else {
                a = row.qe;
                d = 1 - cx.mps[n];
                if (row.switch_mps == 1) cx.mps[n] = 1 - cx.mps[n];
                cx.index[n] = row.nlps;
            }
            RenormD();
        } else {
            c -= row.qe << 16;
            if ((a & 0x8000) == 0) {
                if (a < row.qe) {
                    d = 1 - cx.mps[n];
                    if (row.switch_mps == 1) cx.mps[n] = 1 - cx.mps[n];
                    cx.index[n] = row.nlps;
                } else {
                    d = cx.mps[n];
                    cx.index[n] = row.nmps;
                }
                RenormD();
            } else {
                d = cx.mps[n];
            }
        }
        return d;
    }
};

// --- the passes, on a row-major block -----------------------------------

// Table D.1 (labels 0-8) from the counts of significant horizontal,
// vertical and diagonal neighbours, by tier-1 orientation.
inline int32_t ZeroCodingLabel(int32_t orientation, int32_t h, int32_t v, int32_t d)
{
    if (orientation == 2) std::swap(h, v);
    if (orientation != 3) {
        if (h == 2) return 8;
        if (h == 1) return v >= 1 ? 7 : (d >= 1 ? 6 : 5);
        if (v == 2) return 4;
        if (v == 1) return 3;
        return d >= 2 ? 2 : d;
    }
    const int32_t hv = h + v;
    if (d >= 3) return 8;
    if (d == 2) return hv >= 1 ? 7 : 6;
    if (d == 1) return hv >= 2 ? 5 : 3 + hv;
    return hv >= 2 ? 2 : hv;
}

struct SignEntry {
    int32_t label;
    int32_t xor_bit;
};

// Table D.3 by H + 1 and V + 1.
inline constexpr SignEntry TABLE_D3[3][3] = {
    {{13, 1}, {12, 1}, {11, 1}},  // H = -1; V = -1, 0, 1
    {{10, 1}, {9, 0}, {10, 0}},   // H = 0
    {{11, 0}, {12, 0}, {13, 0}},  // H = 1
};

inline int32_t ModelSignificanceDistortion(int32_t magnitude, int32_t position)
{
    const int32_t i = position > 6 ? (magnitude >> (position - 6)) & 0x7F : magnitude & 0x7F;
    const double u = i / 64.0;
    const double x = position > 6 ? u * u - (u - 1.5) * (u - 1.5) : u * u;
    return std::max(0, 128 * static_cast<int32_t>(std::floor(64.0 * x + 0.5)));
}

inline int32_t ModelRefinementDistortion(int32_t magnitude, int32_t position)
{
    const int32_t i = position > 6 ? (magnitude >> (position - 6)) & 0x7F : magnitude & 0x7F;
    const double u = i / 64.0;
    const double w = i >= 64 ? u - 1.5 : u - 0.5;
    const double x = position > 6 ? (u - 1.0) * (u - 1.0) - w * w : (u - 1.0) * (u - 1.0);
    return std::max(0, 128 * static_cast<int32_t>(std::floor(64.0 * x + 0.5)));
}

// The state of the coefficients of one block while it is coded.
struct BlockState {
    int32_t width = 0;
    int32_t height = 0;
    int32_t orientation = 0;
    std::vector<int32_t> value;  // encoding: the coefficients; decoding: the reconstruction
    std::vector<uint8_t> significant, negative, refined, visited;

    BlockState(int32_t w, int32_t h, int32_t o)
        : width(w), height(h), orientation(o), value(static_cast<size_t>(w) * h, 0),
          significant(value.size(), 0), negative(value.size(), 0), refined(value.size(), 0),
          visited(value.size(), 0)
    {
    }
    // Vertically causal contexts: the row being coded is the last of its
    // stripe, so the rows below count as insignificant.
    bool causal = false;
    mutable int32_t coded_row = -1;  // the row of the coefficient whose context is formed

    size_t At(int32_t j, int32_t i) const { return static_cast<size_t>(j) * width + i; }
    int32_t Sig(int32_t j, int32_t i) const
    {
        if (j < 0 || i < 0 || j >= height || i >= width) return 0;
        if (causal && coded_row % 4 == 3 && j > coded_row) return 0;
        return significant[At(j, i)];
    }
    // +1, -1 or 0 for a direct neighbour.
    int32_t Contribution(int32_t j, int32_t i) const
    {
        if (Sig(j, i) == 0) return 0;
        return negative[At(j, i)] != 0 ? -1 : 1;
    }
    int32_t Neighbours(int32_t j, int32_t i) const
    {
        coded_row = j;
        return Sig(j, i - 1) + Sig(j, i + 1) + Sig(j - 1, i) + Sig(j + 1, i) + Sig(j - 1, i - 1) +
               Sig(j - 1, i + 1) + Sig(j + 1, i - 1) + Sig(j + 1, i + 1);
    }
    int32_t ZeroCodingContext(int32_t j, int32_t i) const
    {
        coded_row = j;
        const int32_t h = Sig(j, i - 1) + Sig(j, i + 1);
        const int32_t v = Sig(j - 1, i) + Sig(j + 1, i);
        const int32_t d = Sig(j - 1, i - 1) + Sig(j - 1, i + 1) + Sig(j + 1, i - 1) + Sig(j + 1, i + 1);
        return ZeroCodingLabel(orientation, h, v, d) + 1;
    }
    SignEntry Sign(int32_t j, int32_t i) const
    {
        coded_row = j;
        auto combine = [](int32_t x, int32_t y) {
            return ((x > 0 || y > 0) ? 1 : 0) - ((x < 0 || y < 0) ? 1 : 0);
        };
        const int32_t h = combine(Contribution(j, i - 1), Contribution(j, i + 1));
        const int32_t v = combine(Contribution(j - 1, i), Contribution(j + 1, i));
        const SignEntry e = TABLE_D3[h + 1][v + 1];
        return {e.label + 4, e.xor_bit};
    }
    int32_t RefinementContext(int32_t j, int32_t i) const
    {
        if (refined[At(j, i)] != 0) return 12;
        return Neighbours(j, i) != 0 ? 11 : 10;
    }
    int32_t Magnitude(int32_t j, int32_t i) const
    {
        const int64_t v = value[At(j, i)];
        return static_cast<int32_t>(std::min<int64_t>(v < 0 ? -v : v, INT32_MAX));
    }
};

// Calls visit(j, i) for every coefficient in the scan order of D.2.1:
// stripes of four rows, columns left to right, rows top to bottom.
template <typename Visit>
void ForEachInScanOrder(int32_t width, int32_t height, Visit visit)
{
    for (int32_t k = 0; k < height; k += 4)
        for (int32_t i = 0; i < width; ++i)
            for (int32_t j = k; j < std::min(k + 4, height); ++j) visit(j, i);
}

// The coder side the passes talk to: an MQ model, and a count of decisions.
struct Decisions {
    std::vector<int32_t> contexts;
    std::vector<int32_t> bits;
};

// Raw coding of the bypass (D.6): bits most significant first, a 0-bit
// stuffed at the top of the byte after every 0xFF.
struct RawEncoderModel {
    std::vector<uint8_t> bytes;
    uint32_t byte = 0;
    int32_t free_bits = 8;
    int32_t pending = 0;

    void Start()
    {
        bytes.clear();
        byte = 0;
        free_bits = 8;
        pending = 0;
    }
    void PutBit(int32_t bit)
    {
        byte = (byte << 1) | static_cast<uint32_t>(bit);
        if (++pending < free_bits) return;
        bytes.push_back(static_cast<uint8_t>(byte));
        free_bits = byte == 0xFF ? 7 : 8;
        byte = 0;
        pending = 0;
    }
    // The bytes so far, a partly filled one included.
    int32_t Length() const { return static_cast<int32_t>(bytes.size()) + (pending > 0 ? 1 : 0); }
    // 0-bits to the end of the byte; a final 0xFF is dropped (the decoder
    // reads 1-bits past the end).
    void Flush()
    {
        while (pending > 0) PutBit(0);
        if (!bytes.empty() && bytes.back() == 0xFF) bytes.pop_back();
    }
};

struct ModelEncoder {
    MqEncoderModel mq;
    RawEncoderModel raw_coder;
    bool raw = false;  // the current pass is raw
    Decisions log;
    void Code(int32_t context, int32_t bit)
    {
        log.contexts.push_back(context);
        log.bits.push_back(bit);
        if (raw)
            raw_coder.PutBit(bit);
        else
            mq.Encode(context, bit);
    }
    // A raw sign is the sign itself, without the prediction.
    void CodeSign(int32_t context, int32_t xor_bit, int32_t negative)
    {
        Code(context, raw ? negative : negative ^ xor_bit);
    }
};

// Part of the encoding passes shared by significance and clean-up: the
// coefficient becomes significant.
inline int32_t ModelEncodeNewSignificant(ModelEncoder& e, BlockState& b, int32_t j, int32_t i, int32_t p)
{
    const int32_t d = ModelSignificanceDistortion(b.Magnitude(j, i), p + 6);
    const SignEntry sign = b.Sign(j, i);
    const int32_t neg = b.value[b.At(j, i)] < 0 ? 1 : 0;
    e.CodeSign(sign.label, sign.xor_bit, neg);
    b.significant[b.At(j, i)] = 1;
    b.negative[b.At(j, i)] = static_cast<uint8_t>(neg);
    return d;
}

inline int32_t ModelSignificancePass(ModelEncoder& e, BlockState& b, int32_t p)
{
    const int64_t one = int64_t{1} << (p + 6);
    int32_t total = 0;
    ForEachInScanOrder(b.width, b.height, [&](int32_t j, int32_t i) {
        const size_t n = b.At(j, i);
        if (b.Neighbours(j, i) == 0 || b.significant[n] != 0 || b.visited[n] != 0) return;
        const int32_t v = (b.Magnitude(j, i) & one) != 0 ? 1 : 0;
        e.Code(b.ZeroCodingContext(j, i), v);
        if (v != 0) total += ModelEncodeNewSignificant(e, b, j, i, p);
        b.visited[n] = 1;
    });
    return total;
}

inline int32_t ModelRefinementPass(ModelEncoder& e, BlockState& b, int32_t p)
{
    const int64_t one = int64_t{1} << (p + 6);
    int32_t total = 0;
    ForEachInScanOrder(b.width, b.height, [&](int32_t j, int32_t i) {
        const size_t n = b.At(j, i);
        if (b.significant[n] == 0 || b.visited[n] != 0) return;
        total += ModelRefinementDistortion(b.Magnitude(j, i), p + 6);
        e.Code(b.RefinementContext(j, i), (b.Magnitude(j, i) & one) != 0 ? 1 : 0);
        b.refined[n] = 1;
    });
    return total;
}

inline int32_t ModelCleanupPass(ModelEncoder& e, BlockState& b, int32_t p)
{
    const int64_t one = int64_t{1} << (p + 6);
    int32_t total = 0;
    for (int32_t k = 0; k < b.height; k += 4)
        for (int32_t i = 0; i < b.width; ++i) {
            int32_t first = k;
            int32_t known = -1;
            bool run_length = k + 3 < b.height;
            for (int32_t j = k; run_length && j < k + 4; ++j)
                if (b.significant[b.At(j, i)] != 0 || b.visited[b.At(j, i)] != 0 || b.Neighbours(j, i) != 0)
                    run_length = false;
            if (run_length) {
                int32_t r = 4;
                for (int32_t j = k + 3; j >= k; --j)
                    if ((b.Magnitude(j, i) & one) != 0) r = j - k;
                e.Code(0, r != 4 ? 1 : 0);
                if (r == 4) continue;
                e.Code(18, r >> 1);
                e.Code(18, r & 1);
                first = k + r;
                known = k + r;
            }
            for (int32_t j = first; j < std::min(k + 4, b.height); ++j) {
                const size_t n = b.At(j, i);
                if (j != known) {
                    if (b.significant[n] != 0 || b.visited[n] != 0) {
                        b.visited[n] = 0;
                        continue;
                    }
                    const int32_t v = (b.Magnitude(j, i) & one) != 0 ? 1 : 0;
                    e.Code(b.ZeroCodingContext(j, i), v);
                    if (v == 0) {
                        b.visited[n] = 0;
                        continue;
                    }
                }
                total += ModelEncodeNewSignificant(e, b, j, i, p);
                b.visited[n] = 0;
            }
        }
    return total;
}

struct ModelOptions {
    bool segmentation_symbols = false;  // 1010 in the uniform context after each clean-up pass
    bool terminate_each_pass = false;  // a codeword segment per pass
};

// Every code-block style bit, for ModelEncodeStyledBlock.
struct ModelStyle {
    bool bypass = false;  // raw significance and refinement passes below the four top planes
    bool reset = false;  // contexts back to their start after every pass
    bool terminate_each_pass = false;
    bool causal = false;  // vertically causal contexts
    bool predictable = false;  // predictable termination
    bool segmentation_symbols = false;

    explicit ModelStyle(int32_t bits)
        : bypass(bits & 1), reset(bits & 2), terminate_each_pass(bits & 4), causal(bits & 8),
          predictable(bits & 16), segmentation_symbols(bits & 32)
    {
    }
};

struct ModelCodeword {
    int32_t num_bitplanes = 0;
    std::vector<int32_t> rates;
    // Each pass's distortion decrease in the units of its bit-plane (the
    // estimates above, before any weighting), and that bit-plane.
    std::vector<int32_t> distortions;
    std::vector<int32_t> bitplanes;
    std::vector<uint8_t> bytes;  // the whole codeword: the last rate's bytes
    int32_t flushed_length = 0;
    std::vector<std::vector<uint8_t>> segments;  // terminate_each_pass: one per pass
    Decisions log;
};

// The plain block encoder (LoadShiftedBlock, EncodeLoadedBlock) on
// coefficients with 6 fractional bits.
inline ModelCodeword ModelEncodeBlock(const std::vector<int32_t>& coefficients, int32_t width, int32_t height,
                                      int32_t orientation, ModelOptions options = {})
{
    BlockState b(width, height, orientation);
    b.value = coefficients;
    int64_t largest = 0;
    for (int32_t v : coefficients) largest = std::max<int64_t>(largest, std::llabs(v));
    largest = std::min<int64_t>(largest, INT32_MAX);
    int32_t floor_log2 = 0;
    while ((largest >> (floor_log2 + 1)) > 0) ++floor_log2;
    ModelCodeword out;
    out.num_bitplanes = largest > 0 ? floor_log2 - 5 : 0;

    ModelEncoder e;
    e.mq.cx.SeedForBlock();
    e.mq.Start();
    auto record = [&](int32_t d, int32_t p) {
        out.distortions.push_back(d);
        out.bitplanes.push_back(p);
        if (options.terminate_each_pass) {
            e.mq.Flush();
            out.segments.push_back(e.mq.Codeword(e.mq.BytesWritten()));
            out.rates.push_back(0);
            e.mq.Start();
        } else {
            out.rates.push_back(e.mq.BytesWritten() + 3);
        }
    };
    auto cleanup = [&](int32_t p) {
        const int32_t d = ModelCleanupPass(e, b, p);
        if (options.segmentation_symbols) {
            e.Code(18, 1);
            e.Code(18, 0);
            e.Code(18, 1);
            e.Code(18, 0);
        }
        record(d, p);
    };
    if (out.num_bitplanes > 0) {
        cleanup(out.num_bitplanes - 1);
        for (int32_t p = out.num_bitplanes - 2; p >= 0; --p) {
            record(ModelSignificancePass(e, b, p), p);
            record(ModelRefinementPass(e, b, p), p);
            cleanup(p);
        }
    }
    if (!options.terminate_each_pass) {
        e.mq.Flush();
        out.flushed_length = e.mq.BytesWritten();
        out.bytes = e.mq.Codeword(out.rates.empty() ? 0 : out.rates.back());
    }
    out.log = e.log;
    return out;
}

// The block encoder with code-block styles. Passes 0 to 9 (the clean-up pass
// of the top plane and the three planes below) are arithmetic-coded; with
// the bypass the significance and refinement passes after them are raw.
// A segment ends after every pass with termination on each pass, and with
// the bypass wherever raw and arithmetic coding alternate; the last pass
// ends one too. Each segment is its own codeword (an MQ one started afresh,
// or raw bits); the block's bytes are the segments one after the other.
// A pass that ends a segment is rated at the segment's end, the others as
// the plain coder rates them but never past the end of their segment.
inline ModelCodeword ModelEncodeStyledBlock(const std::vector<int32_t>& coefficients, int32_t width,
                                            int32_t height, int32_t orientation, ModelStyle style)
{
    BlockState b(width, height, orientation);
    b.value = coefficients;
    b.causal = style.causal;
    int64_t largest = 0;
    for (int32_t v : coefficients) largest = std::max<int64_t>(largest, std::llabs(v));
    int32_t floor_log2 = 0;
    while ((largest >> (floor_log2 + 1)) > 0) ++floor_log2;
    ModelCodeword out;
    out.num_bitplanes = largest > 0 ? floor_log2 - 5 : 0;
    const int32_t passes = out.num_bitplanes > 0 ? 3 * out.num_bitplanes - 2 : 0;

    ModelEncoder e;
    e.mq.cx.SeedForBlock();
    size_t segment_first = 0;
    for (int32_t n = 0; n < passes; ++n) {
        const int32_t kind = n % 3;  // 0 clean-up, 1 significance, 2 refinement
        const int32_t p = n == 0 ? out.num_bitplanes - 1 : out.num_bitplanes - 2 - (n - 1) / 3;
        const bool raw = style.bypass && n >= 10 && kind != 0;
        if (out.rates.size() == segment_first) {  // a segment begins
            e.raw = raw;
            if (raw)
                e.raw_coder.Start();
            else
                e.mq.Start();
        }
        const int32_t base = static_cast<int32_t>(out.bytes.size());
        if (kind == 0) {
            ModelCleanupPass(e, b, p);
            if (style.segmentation_symbols) {
                e.Code(18, 1);
                e.Code(18, 0);
                e.Code(18, 1);
                e.Code(18, 0);
            }
        } else if (kind == 1) {
            ModelSignificancePass(e, b, p);
        } else {
            ModelRefinementPass(e, b, p);
        }
        if (style.reset) {
            ContextModel seeded;
            seeded.SeedForBlock();
            e.mq.cx = seeded;
        }
        const bool ends = style.terminate_each_pass || n == passes - 1 ||
                          (style.bypass && (n == 9 || (n > 9 && kind != 1)));
        if (!ends) {
            out.rates.push_back(base + (raw ? e.raw_coder.Length() : e.mq.BytesWritten() + 3));
            continue;
        }
        std::vector<uint8_t> segment;
        if (raw) {
            e.raw_coder.Flush();
            segment = e.raw_coder.bytes;
        } else {
            if (style.predictable)
                e.mq.FlushPredictable();
            else
                e.mq.Flush();
            segment = e.mq.Codeword(e.mq.BytesWritten());
        }
        out.segments.push_back(segment);
        out.bytes.insert(out.bytes.end(), segment.begin(), segment.end());
        const int32_t end = static_cast<int32_t>(out.bytes.size());
        for (size_t k = segment_first; k < out.rates.size(); ++k) out.rates[k] = std::min(out.rates[k], end);
        out.rates.push_back(end);
        segment_first = out.rates.size();
    }
    out.flushed_length = static_cast<int32_t>(out.bytes.size());
    out.log = e.log;
    return out;
}

// One codeword segment for the decoder: its bytes and how many passes.
struct ModelSegment {
    std::vector<uint8_t> bytes;
    int32_t passes = 0;
};

// The plain block decoder (DecodeBlockPasses, StoreValues): the
// reconstructed block, row-major.
inline std::vector<int32_t> ModelDecodeBlock(int32_t width, int32_t height, int32_t orientation, int32_t planes,
                                             const std::vector<ModelSegment>& segments,
                                             bool segmentation_symbols = false)
{
    BlockState b(width, height, orientation);
    MqDecoderModel mq;
    mq.cx.SeedForBlock();
    auto new_significant = [&](int32_t j, int32_t i, int32_t s) {
        const SignEntry sign = b.Sign(j, i);
        const int32_t neg = mq.Decode(sign.label) ^ sign.xor_bit;
        const int32_t m = (1 << s) | ((1 << s) >> 1);
        b.value[b.At(j, i)] = neg != 0 ? -m : m;
        b.significant[b.At(j, i)] = 1;
        b.negative[b.At(j, i)] = static_cast<uint8_t>(neg);
    };
    auto significance = [&](int32_t s) {
        ForEachInScanOrder(width, height, [&](int32_t j, int32_t i) {
            const size_t n = b.At(j, i);
            if (b.Neighbours(j, i) == 0 || b.significant[n] != 0 || b.visited[n] != 0) return;
            if (mq.Decode(b.ZeroCodingContext(j, i)) != 0) new_significant(j, i, s);
            b.visited[n] = 1;
        });
    };
    auto refinement = [&](int32_t s) {
        ForEachInScanOrder(width, height, [&](int32_t j, int32_t i) {
            const size_t n = b.At(j, i);
            if (b.significant[n] == 0 || b.visited[n] != 0) return;
            const int32_t d = mq.Decode(b.RefinementContext(j, i));
            const int32_t h = (1 << s) >> 1;
            const int32_t t = d != 0 ? h : (s == 0 ? -1 : -h);
            b.value[n] += b.value[n] >= 0 ? t : -t;
            b.refined[n] = 1;
        });
    };
    auto cleanup = [&](int32_t s) {
        for (int32_t k = 0; k < height; k += 4)
            for (int32_t i = 0; i < width; ++i) {
                int32_t first = k;
                int32_t known = -1;
                bool run_length = k + 3 < height;
                for (int32_t j = k; run_length && j < k + 4; ++j)
                    if (b.significant[b.At(j, i)] != 0 || b.visited[b.At(j, i)] != 0 || b.Neighbours(j, i) != 0)
                        run_length = false;
                if (run_length) {
                    if (mq.Decode(0) == 0) continue;
                    int32_t r = mq.Decode(18) << 1;
                    r |= mq.Decode(18);
                    first = known = k + r;
                }
                for (int32_t j = first; j < std::min(k + 4, height); ++j) {
                    const size_t n = b.At(j, i);
                    if (j != known) {
                        if (b.significant[n] != 0 || b.visited[n] != 0) {
                            b.visited[n] = 0;
                            continue;
                        }
                        if (mq.Decode(b.ZeroCodingContext(j, i)) == 0) {
                            b.visited[n] = 0;
                            continue;
                        }
                    }
                    new_significant(j, i, s);
                    b.visited[n] = 0;
                }
            }
        if (segmentation_symbols)
            for (int32_t n = 0; n < 4; ++n) mq.Decode(18);
    };
    int32_t s = planes - 1;
    int32_t kind = 0;  // 0 clean-up, 1 significance, 2 refinement
    for (const ModelSegment& segment : segments) {
        mq.Start(segment.bytes.data(), segment.bytes.size());
        for (int32_t n = 0; n < segment.passes && s >= 0; ++n) {
            if (kind == 0) {
                cleanup(s);
                --s;
            } else if (kind == 1) {
                significance(s);
            } else {
                refinement(s);
            }
            kind = (kind + 1) % 3;
        }
    }
    return b.value;
}

}  // namespace korvax::reference
