// Tier-2 primitives: header bits through the bit stream, tag-tree coding of
// a precinct's leaves, and a tile's packet sequence in each progression
// order.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/params.h"
#include "tier2/bit_stream.h"
#include "tier2/packet_iterator.h"
#include "tier2/tag_tree.h"

namespace korvax {
namespace {

// Fields of 1 to 16 bits, as packet headers mix them.
void BM_BitStreamWriteRead(benchmark::State& state)
{
    BitStream bits;
    std::mt19937 rng(1);
    std::vector<int32_t> counts(4096), values(4096);
    int64_t total_bits = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        counts[i] = static_cast<int32_t>(rng() % 16) + 1;
        values[i] = static_cast<int32_t>(rng() & ((1u << counts[i]) - 1));
        total_bits += counts[i];
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(total_bits / 7 + 16));
    for (auto _ : state) {
        BitStreamStartWriting(bits, buffer.data(), static_cast<int32_t>(buffer.size()));
        for (size_t i = 0; i < counts.size(); ++i) BitStreamPutBits(bits, values[i], counts[i]);
        BitStreamFlush(bits);
        BitStreamStartReading(bits, buffer.data(), BitStreamBytesUsed(bits));
        int32_t sum = 0;
        for (int32_t count : counts) sum += BitStreamGetBits(bits, count);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * total_bits * 2);  // bits written and read
}
BENCHMARK(BM_BitStreamWriteRead);

// A 16 x 16 precinct (64 x 64 blocks in a 1024 x 1024 precinct): the
// inclusion tree over five layers and the zero bit-plane tree in full, as
// the packet coder drives them.
void BM_TagTreeEncodeDecode(benchmark::State& state)
{
    BitStream bits;
    const int32_t side = 16, leaves = side * side, layers = 5;
    std::mt19937 rng(2);
    std::vector<int32_t> first_layer(static_cast<size_t>(leaves)), zero_planes(first_layer.size());
    for (size_t i = 0; i < first_layer.size(); ++i) {
        first_layer[i] = static_cast<int32_t>(rng() % (layers + 1));
        zero_planes[i] = static_cast<int32_t>(rng() % 4);
    }
    TagTree inclusion = TagTreeCreate(side, side), zero = TagTreeCreate(side, side);
    std::vector<uint8_t> buffer(1 << 16);
    for (auto _ : state) {
        TagTreeReset(inclusion);
        TagTreeReset(zero);
        for (int32_t k = 0; k < leaves; ++k) {
            TagTreeSetValue(inclusion, k, first_layer[static_cast<size_t>(k)]);
            TagTreeSetValue(zero, k, zero_planes[static_cast<size_t>(k)]);
        }
        BitStreamStartWriting(bits, buffer.data(), static_cast<int32_t>(buffer.size()));
        for (int32_t layer = 0; layer < layers; ++layer)
            for (int32_t k = 0; k < leaves; ++k) {
                TagTreeEncode(bits, inclusion, k, layer + 1);
                if (first_layer[static_cast<size_t>(k)] == layer)
                    TagTreeEncode(bits, zero, k, TAG_TREE_RESET_VALUE);
            }
        BitStreamFlush(bits);
        TagTreeReset(inclusion);
        TagTreeReset(zero);
        BitStreamStartReading(bits, buffer.data(), BitStreamBytesUsed(bits));
        int32_t found = 0;
        for (int32_t layer = 0; layer < layers; ++layer)
            for (int32_t k = 0; k < leaves; ++k)
                if (TagTreeDecode(bits, inclusion, k, layer + 1) && inclusion.nodes[k].value == layer)
                    for (int32_t i = 0; !TagTreeDecode(bits, zero, k, i); ++i) ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * leaves * layers);
}
BENCHMARK(BM_TagTreeEncodeDecode);

// A 1024 x 768 tile of three components (the chroma ones sub-sampled by 2
// when the second argument is 1), 6 resolutions, 64 x 64 precincts at
// every level, 3 layers.
void BM_PacketIterator(benchmark::State& state)
{
    Image image;
    image.x1 = 1024;
    image.y1 = 768;
    image.num_components = 3;
    image.components.resize(3);
    if (state.range(1)) {
        image.components[1].dx = image.components[1].dy = 2;
        image.components[2].dx = image.components[2].dy = 2;
    }
    CodingParameters params;
    params.tile_width = 1024;
    params.tile_height = 768;
    params.tiles_wide = params.tiles_high = 1;
    TileParameters tile;
    tile.progression = static_cast<int32_t>(state.range(0));
    tile.num_layers = 3;
    TileComponentParameters tcp;
    tcp.coding_style = CODING_STYLE_PRECINCTS;
    tcp.num_resolutions = 6;
    for (int32_t r = 0; r < 6; ++r) tcp.precinct_width_exp[r] = tcp.precinct_height_exp[r] = 6;
    tile.components.assign(3, tcp);
    params.tile_parameters.push_back(tile);
    int64_t packets = 0;
    for (auto _ : state) {
        PacketIterator it = PacketIteratorCreate(image, params, 0);
        while (PacketIteratorNext(it)) ++packets;
        PacketIteratorDestroy(it);
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_PacketIterator)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

}  // namespace
}  // namespace korvax
