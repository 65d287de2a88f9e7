// The last pass of a decode straight into pixels (ExportPixelRows, mct.h) and
// the arithmetic of the fused inverse ICT, in vectors of LANES values:
// included by mct.cpp (four lanes) and by pixel_rows_wide.cpp (eight, with
// AVX2), inside the lifting kernels' namespace of that width so that
// neither instance stands in for the other at link time. Both run the same
// operations in the same order on every value (no contraction into fused
// multiply-adds), so their pixels are the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transforms/lifting.h"
#include "transforms/lifting97.h"
#include "transforms/mct.h"

namespace korvax::pixel_rows {
inline namespace KORVAX_LIFTING97_ISA {

using lifting97::ClampPack;
using lifting97::Ints;
using lifting97::LANES;
using lifting97::LoadPack;
using lifting97::Pack;
using lifting97::StorePack;

constexpr int32_t CHUNK = 256;
// Below 2^28 no sum of the transforms leaves the 32-bit range: the RCT adds
// four values and the inverse ICT grows values at most 2.8 times.
constexpr int32_t SAFE_BITS_MCT = 28;

// True unless every value lies in [-2^28, 2^28): shifted up by 2^28 (with
// wrapping unsigned arithmetic) those are exactly the values below 2^29.
inline bool NeedsWide(const int32_t* c0, const int32_t* c1, const int32_t* c2, int32_t n)
{
    constexpr uint32_t BIAS = uint32_t{1} << SAFE_BITS_MCT;
    uint32_t bits = 0;
    for (int32_t i = 0; i < n; ++i)
        bits |= (static_cast<uint32_t>(c0[i]) + BIAS) | (static_cast<uint32_t>(c1[i]) + BIAS) |
                (static_cast<uint32_t>(c2[i]) + BIAS);
    return (bits >> (SAFE_BITS_MCT + 1)) != 0;
}

// The inverse ICT's real coefficients (G.3).
constexpr double ICT_R_CR_REAL = 1.402, ICT_G_CB_REAL = 0.344136, ICT_G_CR_REAL = 0.714136, ICT_B_CB_REAL = 1.772;
// Above this precision the fused import and export compute in double.
constexpr int32_t FLOAT_EXPORT_BITS = 12;

// One output of the fused export: v (in sample units) plus the bias that
// makes the clamped range [0, span] start at zero, rounded half up by
// truncation, clamped, and moved back to the shifted range.
template <typename T>
struct ExportRange {
    T bias_half;  // bias + 0.5
    T span;       // high - low
    int32_t offset;  // shift - bias

    // The ranges of up to 31-bit samples: -low, high - low and shift + low
    // fit in 32 bits (converted to T without the x87 on 32-bit x86).
    explicit ExportRange(const SampleExport& target)
        : bias_half(T(-target.low) + T(0.5)), span(T(target.high - target.low)), offset(target.shift + target.low)
    {
    }
    int32_t operator()(T v) const
    {
        v = v + bias_half;
        v = v < T(0) ? T(0) : v;
        v = v > span ? span : v;
        return static_cast<int32_t>(v) + offset;
    }
    Ints operator()(Pack<T> v) const
    {
        const Pack<T> zero = {};
        v = ClampPack<T>(v + bias_half, zero, zero + span);
        return __builtin_convertvector(v, Ints) + offset;
    }
};

// The inverse ICT of rows first_row to end_row - 1, each output sample
// given to the sink as it is made: out.PutLanes(y, x, a, b, c) for LANES
// columns at a time, out.Put(y, x, a, b, c) for the rest of a row.
template <typename T, typename Sink>
void InverseIctRows(const int32_t* const (&planes)[3], int32_t width, int64_t first_row, int64_t end_row,
                    const SampleExport (&targets)[3], Sink& out)
{
    using P = Pack<T>;
        const T unit = T(1.0 / 8192);
    const T r_cr = T(ICT_R_CR_REAL), g_cb = T(-ICT_G_CB_REAL), g_cr = T(-ICT_G_CR_REAL), b_cb = T(ICT_B_CB_REAL);
    const ExportRange<T> range0(targets[0]), range1(targets[1]), range2(targets[2]);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = planes[0] + in;
        const int32_t* c1 = planes[1] + in;
        const int32_t* c2 = planes[2] + in;
        int32_t x = 0;
        for (; x + LANES <= width; x += LANES) {
            const P luma = unit * __builtin_convertvector(LoadPack<Ints>(c0 + x), P);
            const P cb = unit * __builtin_convertvector(LoadPack<Ints>(c1 + x), P);
            const P cr = unit * __builtin_convertvector(LoadPack<Ints>(c2 + x), P);
            out.PutLanes(y, x, range0(luma + r_cr * cr), range1(luma + g_cb * cb + g_cr * cr), range2(luma + b_cb * cb));
        }
        for (; x < width; ++x) {
            const T luma = unit * static_cast<T>(c0[x]), cb = unit * static_cast<T>(c1[x]),
                    cr = unit * static_cast<T>(c2[x]);
            out.Put(y, x, range0(luma + r_cr * cr), range1(luma + g_cb * cb + g_cr * cr), range2(luma + b_cb * cb));
        }
    }
}

// Rows of interleaved pixels, CHANNELS samples of BYTES bytes each
// (big-endian when two), row first_row at out.
template <int32_t BYTES, int32_t CHANNELS>
struct PixelSink {
    uint8_t* out = nullptr;
    int64_t first_row = 0;
    size_t row_bytes = 0;
    int32_t width = 0;

    uint8_t* At(int64_t y, int32_t x) const
    {
        return out + static_cast<size_t>(y - first_row) * row_bytes + static_cast<size_t>(x) * (CHANNELS * BYTES);
    }
    static void Store(uint8_t* at, int32_t v)
    {
        if constexpr (BYTES == 2) {
            at[0] = static_cast<uint8_t>(v >> 8);
            at[1] = static_cast<uint8_t>(v);
        } else {
            at[0] = static_cast<uint8_t>(v);
        }
    }
    void Put(int64_t y, int32_t x, int32_t a, int32_t b = 0, int32_t c = 0) const
    {
        uint8_t* at = At(y, x);
        Store(at, a);
        if constexpr (CHANNELS == 3) {
            Store(at + BYTES, b);
            Store(at + 2 * BYTES, c);
        }
    }
    void PutLanes(int64_t y, int32_t x, Ints a, Ints b = {}, Ints c = {}) const
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if constexpr (BYTES == 1 && CHANNELS == 3) {
            // Pairs of 3-byte pixels as 6 bytes of a 64-bit word; the
            // words go out as overlapping 8-byte writes where the row has
            // room for their 2 spare bytes (the next pixel's, written after).
            typedef uint64_t Words __attribute__((vector_size(KORVAX_LIFTING97_BYTES)));
            constexpr int32_t WORDS = LANES / 2;
            const Ints packed = a | b << 8 | c << 16;
            Words pairs;
            std::memcpy(&pairs, &packed, sizeof pairs);
            pairs = (pairs & 0xFFFFFF) | ((pairs >> 8) & 0xFFFFFF000000);
            uint64_t words[WORDS];
            std::memcpy(words, &pairs, sizeof words);
            uint8_t* at = At(y, x);
            if (x + LANES + 1 <= width) {
                for (int32_t k = 0; k < WORDS; ++k) std::memcpy(at + 6 * k, &words[k], 8);
            } else {
                for (int32_t k = 0; k < WORDS; ++k) std::memcpy(at + 6 * k, &words[k], 6);
            }
            return;
        }
        if constexpr (BYTES == 1 && CHANNELS == 1) {
            typedef uint8_t Bytes __attribute__((vector_size(LANES)));
            const Bytes bytes = __builtin_convertvector(a, Bytes);
            std::memcpy(At(y, x), &bytes, sizeof bytes);
            return;
        }
#endif
        for (int32_t i = 0; i < LANES; ++i) Put(y, x + i, a[i], b[i], c[i]);
    }
};

// A sample of the wavelets' output as the export makes it: rounded from
// `fraction` fractional bits (halves up), clamped to the centred range
// [low, high], shifted.
struct IntExport {
    int32_t fraction = 0, low = 0, high = 0, shift = 0;

    template <typename V>
    V operator()(V v) const
    {
        if (fraction > 0) v = (v >> fraction) + ((v >> (fraction - 1)) & 1);
        v = v < low ? low : v;
        v = v > high ? high : v;
        return v + shift;
    }
    Ints operator()(Ints v) const
    {
                if (fraction > 0) v = (v >> fraction) + ((v >> (fraction - 1)) & 1);
        const Ints lows = Ints{} + low, highs = Ints{} + high;
        v = v < lows ? lows : v;
        v = v > highs ? highs : v;
        return v + shift;
    }
};

inline IntExport IntExportOf(const PixelSource& source, int32_t c)
{
    const int32_t half = 1 << (source.precision - 1);
    return {source.transform == PixelTransform::NONE ? source.fraction_bits[c] : 0, -half, half - 1, half};
}

// Components exported one by one (no transform between them).
template <typename Sink>
void PlainPixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, const Sink& out)
{
    const int32_t width = source.width;
    const IntExport e0 = IntExportOf(source, 0), e1 = IntExportOf(source, 1), e2 = IntExportOf(source, 2);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = source.planes[0] + in;
        const int32_t* c1 = source.channels == 3 ? source.planes[1] + in : c0;
        const int32_t* c2 = source.channels == 3 ? source.planes[2] + in : c0;
        int32_t x = 0;
                for (; x + LANES <= width; x += LANES)
            out.PutLanes(y, x, e0(LoadPack<Ints>(c0 + x)), e1(LoadPack<Ints>(c1 + x)), e2(LoadPack<Ints>(c2 + x)));
        for (; x < width; ++x) out.Put(y, x, e0(c0[x]), e1(c1[x]), e2(c2[x]));
    }
}

// The inverse RCT and the export: 32-bit arithmetic on runs that cannot
// overflow, 64-bit arithmetic saturated to 32 bits on the others, as
// InverseRctKernel gives them.
template <typename Sink>
void RctPixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, const Sink& out)
{
    const int32_t width = source.width;
    const IntExport e = IntExportOf(source, 0);
    for (int64_t y = first_row; y < end_row; ++y) {
        const size_t in = static_cast<size_t>(y) * width;
        const int32_t* c0 = source.planes[0] + in;
        const int32_t* c1 = source.planes[1] + in;
        const int32_t* c2 = source.planes[2] + in;
        for (int32_t start = 0; start < width; start += CHUNK) {
            const int32_t end = width - start < CHUNK ? width : start + CHUNK;
            int32_t x = start;
            if (!NeedsWide(c0 + start, c1 + start, c2 + start, end - start)) {
                for (; x + LANES <= end; x += LANES) {
                    const Ints luma = LoadPack<Ints>(c0 + x), u = LoadPack<Ints>(c1 + x), v = LoadPack<Ints>(c2 + x);
                    const Ints g = luma - ((u + v) >> 2);
                    out.PutLanes(y, x, e(v + g), e(g), e(u + g));
                }
            }
            for (; x < end; ++x) {
                const int64_t luma = c0[x], u = c1[x], v = c2[x];
                const int64_t g = luma - ((u + v) >> 2);
                out.Put(y, x, e(SaturateInt32(v + g)), e(SaturateInt32(g)), e(SaturateInt32(u + g)));
            }
        }
    }
}

template <int32_t BYTES, int32_t CHANNELS>
void PixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, uint8_t* out, int64_t out_row)
{
    const size_t row_bytes = static_cast<size_t>(source.width) * (CHANNELS * BYTES);
    PixelSink<BYTES, CHANNELS> sink{out, out_row, row_bytes, source.width};
    if constexpr (CHANNELS == 3) {
        if (source.transform == PixelTransform::ICT) {
            const int32_t half = 1 << (source.precision - 1);
            const SampleExport range{nullptr, 0, -half, half - 1, half};
            const SampleExport ranges[3] = {range, range, range};
            const int32_t* const planes[3] = {source.planes[0], source.planes[1], source.planes[2]};
            if (source.precision <= FLOAT_EXPORT_BITS) InverseIctRows<float>(planes, source.width, first_row, end_row, ranges, sink);
            else InverseIctRows<double>(planes, source.width, first_row, end_row, ranges, sink);
            return;
        }
        if (source.transform == PixelTransform::RCT) return RctPixelRows(source, first_row, end_row, sink);
    }
    PlainPixelRows(source, first_row, end_row, sink);
}

// The export's sink: rows of the three image planes.
struct PlaneSink {
    const SampleExport (&targets)[3];
    void PutLanes(int64_t y, int32_t x, Ints a, Ints b, Ints c) const
    {
        StorePack(targets[0].first + y * targets[0].stride + x, a);
        StorePack(targets[1].first + y * targets[1].stride + x, b);
        StorePack(targets[2].first + y * targets[2].stride + x, c);
    }
    void Put(int64_t y, int32_t x, int32_t a, int32_t b, int32_t c) const
    {
        targets[0].first[y * targets[0].stride + x] = a;
        targets[1].first[y * targets[1].stride + x] = b;
        targets[2].first[y * targets[2].stride + x] = c;
    }
};

template <typename T>
inline void InverseIctExportRows(const int32_t* const (&planes)[3], int32_t width, int64_t first_row, int64_t end_row,
                          const SampleExport (&targets)[3])
{
    PlaneSink sink{targets};
    InverseIctRows<T>(planes, width, first_row, end_row, targets, sink);
}

// ExportPixelRows' rows first_row to end_row - 1 of the source, row out_row at out.
inline void AnyPixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, uint8_t* out, int64_t out_row)
{
    const bool two = source.precision > 8;
    if (source.channels == 3) {
        if (two) PixelRows<2, 3>(source, first_row, end_row, out, out_row);
        else PixelRows<1, 3>(source, first_row, end_row, out, out_row);
    } else {
        if (two) PixelRows<2, 1>(source, first_row, end_row, out, out_row);
        else PixelRows<1, 1>(source, first_row, end_row, out, out_row);
    }
}


}  // namespace KORVAX_LIFTING97_ISA
}  // namespace korvax::pixel_rows

namespace korvax {

// The eight-lane instances (AVX2; pixel_rows_wide.cpp), for the processors
// that have them (lifting97::HasWideKernels): AnyPixelRows, and
// InverseIctExportRows in double or float.
void WidePixelRows(const PixelSource& source, int64_t first_row, int64_t end_row, uint8_t* out, int64_t out_row);
void WideInverseIctExportRows(bool in_double, const int32_t* const (&planes)[3], int32_t width, int64_t first_row,
                              int64_t end_row, const SampleExport (&targets)[3]);

}  // namespace korvax
