// Progression volumes (POC): the iterator yields each volume's packets in its
// order, every packet once, and nothing no volume spans; codestreams written
// in volumes and described by POC segments in the main header, in the
// tile-part headers and switching between tile-parts decode exactly.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "codestream/markers.h"
#include "codestream/reader.h"
#include "codestream_edit.h"
#include "common/escape.h"
#include "feature_codestreams.h"
#include "korvax/decode.h"
#include "own_encode.h"
#include "packet_layout.h"
#include "tier2/packet_iterator.h"

namespace korvax {
namespace {

using Packet = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // component, resolution, precinct, layer

// Three components (the last sub-sampled and with fewer levels), 4 layers,
// small precincts: every order has several precincts per resolution.
struct Records {
    Image image;
    CodingParameters params;
};

Records MakeRecords(int32_t progression, const std::vector<ProgressionVolume>& volumes)
{
    Records rec;
    rec.image.x1 = 150;
    rec.image.y1 = 100;
    rec.image.num_components = 3;
    TileParameters tile;
    tile.progression = progression;
    tile.num_layers = 4;
    tile.volumes = volumes;
    for (int32_t c = 0; c < 3; ++c) {
        ImageComponent ic;
        ic.dx = c == 2 ? 2 : 1;
        ic.precision = 8;
        rec.image.components.push_back(ic);
        TileComponentParameters tcp;
        tcp.num_resolutions = c == 2 ? 3 : 4;
        tcp.coding_style = CODING_STYLE_PRECINCTS;
        for (int32_t r = 0; r < tcp.num_resolutions; ++r) {
            tcp.precinct_width_exp[r] = 4 + (r > 0);
            tcp.precinct_height_exp[r] = 4 + (r > 0);
        }
        tile.components.push_back(tcp);
    }
    rec.params.tile_width = 150;
    rec.params.tile_height = 100;
    rec.params.tiles_wide = rec.params.tiles_high = 1;
    rec.params.tile_parameters.assign(1, tile);
    return rec;
}

std::vector<Packet> Collect(const Records& rec)
{
    std::vector<Packet> out;
    EXPECT_TRUE(RunArmed([&] {
        PacketIterator it = PacketIteratorCreate(rec.image, rec.params, 0);
        while (PacketIteratorNext(it) && out.size() < 100000)
            out.emplace_back(it.component, it.resolution, it.precinct, it.layer);
        EXPECT_EQ(PacketIteratorNext(it), 0);
        PacketIteratorDestroy(it);
    }));
    return out;
}

// What the volumes must yield: each volume's order over the whole tile,
// kept where the packet lies in the volume and no earlier one took it.
std::vector<Packet> Expected(const std::vector<ProgressionVolume>& volumes)
{
    std::vector<Packet> out;
    std::set<Packet> taken;
    for (const ProgressionVolume& v : volumes) {
        for (const Packet& p : Collect(MakeRecords(v.progression, {}))) {
            auto [c, r, k, l] = p;
            if (l >= v.layer_end || r < v.resolution_start || r >= v.resolution_end || c < v.component_start ||
                c >= v.component_end || !taken.insert(p).second)
                continue;
            out.push_back(p);
        }
    }
    return out;
}

TEST(ProgressionVolumes, EachVolumeInItsOrderEveryPacketOnce)
{
    const std::vector<std::vector<ProgressionVolume>> cases = {
        // one volume of everything, in each order
        {{0, 0, 4, 4, 3, PROGRESSION_LRCP}},
        {{0, 0, 4, 4, 3, PROGRESSION_CPRL}},
        // low resolutions first in RPCL, then the rest layer by layer
        {{0, 0, 4, 2, 3, PROGRESSION_RPCL}, {0, 0, 4, 4, 3, PROGRESSION_LRCP}},
        // by layer bands: overlapping volumes that repeat what earlier ones took
        {{0, 0, 1, 4, 3, PROGRESSION_PCRL}, {0, 0, 2, 4, 3, PROGRESSION_RLCP}, {0, 0, 4, 4, 3, PROGRESSION_CPRL}},
        // component by component, each in another order, bounds beyond the tile
        {{0, 2, 9, 33, 3, PROGRESSION_RPCL}, {0, 0, 4, 4, 1, PROGRESSION_PCRL}, {1, 1, 3, 9, 2, PROGRESSION_RLCP},
         {0, 0, 4, 4, 3, PROGRESSION_LRCP}},
        // volumes that leave packets unvisited, and an empty one
        {{1, 0, 2, 3, 2, PROGRESSION_LRCP}, {2, 2, 4, 1, 3, PROGRESSION_RPCL}, {0, 1, 3, 4, 3, PROGRESSION_CPRL}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        std::vector<Packet> packets = Collect(MakeRecords(PROGRESSION_LRCP, cases[i]));
        EXPECT_EQ(packets, Expected(cases[i]));
        EXPECT_EQ(std::set<Packet>(packets.begin(), packets.end()).size(), packets.size());
        // Every precinct's layers come in order from layer 0.
        std::map<std::tuple<int32_t, int32_t, int32_t>, int32_t> next_layer;
        for (auto [c, r, k, l] : packets) EXPECT_EQ((next_layer[std::make_tuple(c, r, k)]++), l);
    }
    EXPECT_EQ(Collect(MakeRecords(PROGRESSION_LRCP, cases[0])).size(), Collect(MakeRecords(PROGRESSION_LRCP, {})).size());
}

// ---- codestreams ----

struct Decoded {
    int32_t result = 0;
    std::vector<SamplePlane> planes;
};

Decoded DecodeBytes(const std::vector<uint8_t>& bytes, const DecodeOptions& options = {})
{
    Decoded out;
    CodecHandle codec = CreateCodec();
    DecodedImage image;
    if (Decode(*codec, bytes, options, image).Ok()) {
        out.result = 1;
        for (DecodedComponent& c : image.components) out.planes.push_back(std::move(c.samples));
    }
    return out;
}

std::vector<SamplePlane> Planes(const Image& image)
{
    std::vector<SamplePlane> planes;
    for (const ImageComponent& c : image.components) planes.push_back(c.samples);
    return planes;
}

test::OwnEncode VolumeSettings()
{
    test::OwnEncode s;
    s.width = 70;
    s.height = 50;
    s.tile_width = 40;
    s.tile_height = 32;
    s.layers = 3;
    s.precinct_exp = 3;
    s.budget = 60000;  // lossless
    return s;
}

const std::vector<ProgressionVolume> VOLUMES = {
    {0, 0, 1, 2, 3, PROGRESSION_RPCL},
    {0, 1, 3, 4, 3, PROGRESSION_CPRL},
    {0, 0, 3, 4, 1, PROGRESSION_LRCP},
};

TEST(ProgressionVolumes, CodestreamsInVolumesDecodeExactly)
{
    test::OwnEncode settings = VolumeSettings();
    settings.volumes = VOLUMES;
    test::OwnEncoded encoded = test::EncodeOwn(settings);
    ASSERT_FALSE(encoded.bytes.empty());
    const std::vector<SamplePlane> original = Planes(*encoded.image);

    // Without its POC the stream is read in the wrong order.
    EXPECT_NE(DecodeBytes(encoded.bytes).planes, original);

    // In the main header.
    test::Codestream main = test::SplitCodestream(encoded.bytes);
    main.main_header.push_back(test::MakeSegment(MARKER_POC, test::PocBody(VOLUMES)));
    EXPECT_EQ(DecodeBytes(test::JoinCodestream(main)).planes, original);

    // In every tile's header, in two segments; a main-header POC of another
    // order is overridden.
    test::Codestream tiles = test::SplitCodestream(encoded.bytes);
    tiles.main_header.push_back(test::MakeSegment(MARKER_POC, test::PocBody({{0, 0, 3, 4, 3, PROGRESSION_PCRL}})));
    for (test::TilePart& part : tiles.tile_parts) {
        part.header.push_back(test::MakeSegment(MARKER_POC, test::PocBody({VOLUMES[0]})));
        part.header.push_back(test::MakeSegment(MARKER_POC, test::PocBody({VOLUMES[1], VOLUMES[2]})));
    }
    EXPECT_EQ(DecodeBytes(test::JoinCodestream(tiles)).planes, original);

    // Switching volumes with the tile-parts.
    const std::vector<uint8_t> switching = test::SwitchVolumesWithTileParts(test::JoinCodestream(main), VOLUMES);
    EXPECT_EQ(DecodeBytes(switching).planes, original);
}

// Volumes that leave packets out: the decoder reads just the packets they
// span, and the others are empty. Here a stream of three layers cut to its
// first layer's packets, with a POC that says so, decodes as the whole
// stream decoded to one layer.
TEST(ProgressionVolumes, VolumesThatLeavePacketsOutDecodeWhatTheySpan)
{
    test::OwnEncode settings = VolumeSettings();
    settings.budget = 6000;
    settings.progression = PROGRESSION_RPCL;
    test::OwnEncoded whole = test::EncodeOwn(settings);
    ASSERT_FALSE(whole.bytes.empty());
    test::Packing cut;
    cut.place = test::HeaderPlace::IN_PACKETS;
    cut.layer_limit = 1;
    test::Codestream cs = test::SplitCodestream(test::RepackCodestream(whole.bytes, cut));
    cs.main_header.push_back(test::MakeSegment(
        MARKER_POC, test::PocBody({{0, 0, 1, 2, 3, PROGRESSION_RPCL}, {0, 0, 1, 4, 3, PROGRESSION_RPCL}})));
    Decoded decoded = DecodeBytes(test::JoinCodestream(cs));
    ASSERT_EQ(decoded.result, 1);

    DecodeOptions one_layer;
    one_layer.max_layers = 1;
    Decoded reference = DecodeBytes(whole.bytes, one_layer);
    ASSERT_EQ(reference.result, 1);
    EXPECT_EQ(decoded.planes, reference.planes);
    EXPECT_NE(decoded.planes, DecodeBytes(whole.bytes).planes) << "one layer of three is not all three";
}

}  // namespace
}  // namespace korvax
