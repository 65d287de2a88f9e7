// Sample planes are zero when made, without a pass that writes the zeros:
// calloc below the mapping size, 2 MiB-aligned mappings above it. A plane
// that came back non-zero would leave garbage where a decode writes nothing
// (a missing tile, a decode that fails half-way).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "common/plane_memory.h"

namespace korvax {
namespace {

TEST(PlaneMemory, FreshPlanesReadAsZeroAndHoldEverySample)
{
    // Small, one sample short of and past a page, the mapping threshold
    // and a huge page, and a 1024 x 768 plane with a tail of small pages.
    const size_t sizes[] = {1, 1023, 1025, (size_t{1} << 18) - 1, size_t{1} << 18, (size_t{1} << 19) + 7,
                            1024 * 768, 1024 * 768 + 333};
    for (int round = 0; round < 2; ++round) {  // the second round reuses freed memory
        for (size_t n : sizes) {
            SamplePlane plane(n);
            ASSERT_EQ(plane.size(), n);
            size_t nonzero = 0;
            for (int32_t v : plane) nonzero += v != 0;
            EXPECT_EQ(nonzero, 0u) << n << " samples, round " << round;
            for (size_t i = 0; i < n; ++i) plane[i] = static_cast<int32_t>(i * 2654435761u);
            SamplePlane moved = std::move(plane);
            EXPECT_EQ(moved[n - 1], static_cast<int32_t>((n - 1) * 2654435761u));
            EXPECT_EQ(moved[n / 2], static_cast<int32_t>((n / 2) * 2654435761u));
        }
    }
}

TEST(PlaneMemory, GrowingAPlaneKeepsItsSamplesAndZeroesTheRest)
{
    SamplePlane plane(1000, 7);
    plane.resize(600000);  // moves to a mapping
    EXPECT_EQ(plane[999], 7);
    EXPECT_EQ(plane[1000], 0);
    EXPECT_EQ(plane[599999], 0);
    plane.assign(10, 3);
    EXPECT_EQ(plane, SamplePlane(10, 3));
}

}  // namespace
}  // namespace korvax
