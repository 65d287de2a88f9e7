/*
 * Maps the image's corners onto a component's subsampled grid; the index is not checked, and dx
 * and dy must be positive.
 */
#include "common/params.h"

#include "common/int_math.h"

namespace korvax {

int32_t ComponentX0(const Image& image, int32_t component)
{
    return CeilDiv(image.x0, image.components[component].dx);
}

int32_t ComponentY0(const Image& image, int32_t component)
{
    return CeilDiv(image.y0, image.components[component].dy);
}

int32_t ComponentWidth(const Image& image, int32_t component)
{
    // Each edge is rounded up separately: x0 = 1, x1 = 4, dx = 2 gives 2 - 1 = 1, not ceil(3 / 2)
    // = 2.
    return CeilDiv(image.x1, image.components[component].dx) - ComponentX0(image, component);
}

int32_t ComponentHeight(const Image& image, int32_t component)
{
    // Can be 0 for a non-empty image: y0 = 1, y1 = 2, dy = 2 gives 1 - 1.
    return CeilDiv(image.y1, image.components[component].dy) - ComponentY0(image, component);
}

}  // namespace korvax
