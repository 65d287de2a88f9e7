// The campaign's random numbers: splitmix64, so that a case is the same on
// every machine and compiler (the standard library's distributions are not).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace korvax::campaign {

inline uint64_t Mix64(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The seed of case index of a run: every case can be replayed alone.
inline uint64_t CaseSeed(uint64_t run_seed, uint64_t index) { return Mix64(Mix64(run_seed) ^ Mix64(index + 1)); }

struct Rng {
    uint64_t state;

    explicit Rng(uint64_t seed) : state(seed) {}
    uint64_t Next()
    {
        state += 0x9E3779B97F4A7C15ull;
        return Mix64(state);
    }
    // A whole number from low to high, both included.
    int64_t Range(int64_t low, int64_t high)
    {
        if (high <= low) return low;
        const uint64_t span = static_cast<uint64_t>(high - low) + 1;
        return low + static_cast<int64_t>(Next() % span);
    }
    double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    bool Chance(double p) { return Unit() < p; }
    // low to high, uniform in the logarithm: small values as often as large.
    double LogUniform(double low, double high) { return low * std::pow(high / low, Unit()); }
    int64_t LogRange(int64_t low, int64_t high)
    {
        const int64_t v = static_cast<int64_t>(std::floor(LogUniform(double(low), double(high) + 1.0)));
        return v < low ? low : v > high ? high : v;
    }
    // An index drawn by weights.
    size_t Weighted(const std::vector<double>& weights)
    {
        double total = 0.0;
        for (double w : weights) total += w;
        double at = Unit() * total;
        for (size_t i = 0; i < weights.size(); ++i) {
            if (at < weights[i]) return i;
            at -= weights[i];
        }
        return weights.size() - 1;
    }
};

}  // namespace korvax::campaign
