// Sample planes are zero when made, without a pass that writes the zeros:
// calloc below the mapping size, 2 MiB-aligned mappings above it. A plane
// that came back non-zero would leave garbage where a decode writes nothing
// (a missing tile, a decode that fails half-way).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/plane_memory.h"
#include "common/threads.h"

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

// Planes made inside a population scope are populated by a pool when it
// ends: more planes than it lists, one freed (and one grown) before the end,
// scopes nested and a scope without a pool. Every plane still reads as zero
// and keeps what is written to it, during the scope and after.
TEST(PlaneMemory, PlanesPopulatedByAPoolReadAsZeroAndHoldEverySample)
{
    WorkerPoolHandle pool = StartWorkerPool(3);
    const size_t sizes[] = {1024 * 768, (size_t{1} << 19) + 7, 1000, size_t{3} << 20, 1024 * 768 + 333};
    std::vector<SamplePlane> planes;
    {
        const PlanePopulation outer(pool.get());
        for (int copy = 0; copy < 3; ++copy)
            for (size_t n : sizes) planes.emplace_back(n);  // 15 planes: more than a scope lists
        {
            const PlanePopulation inner(nullptr);
            planes.emplace_back(size_t{1} << 20);  // populated at once
        }
        SamplePlane freed(size_t{1} << 19);
        SamplePlane grown(size_t{1} << 18);
        grown[5] = 9;
        grown.resize(size_t{1} << 20);  // the first mapping goes, the second is listed
        EXPECT_EQ(grown[5], 9);
        freed = SamplePlane();
        planes.push_back(std::move(grown));
        planes[0][17] = 4;  // written before the population: kept
    }
    for (size_t p = 0; p < planes.size(); ++p) {
        SamplePlane& plane = planes[p];
        size_t nonzero = 0;
        for (int32_t v : plane) nonzero += v != 0;
        const size_t expected = p == 0 || p + 1 == planes.size() ? 1 : 0;
        EXPECT_EQ(nonzero, expected) << "plane " << p << " of " << plane.size() << " samples";
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<int32_t>(i * 2654435761u);
        EXPECT_EQ(plane[plane.size() - 1], static_cast<int32_t>((plane.size() - 1) * 2654435761u));
    }
}

}  // namespace
}  // namespace korvax
