/*
 * Builds small codestreams in which packed packet headers and progression volumes appear in
 * several arrangements. One plain encode is repacked twice, with its packet headers in PPM and in
 * PPT. A second encode, made in volumes, gets a POC segment in its main header, and that result is
 * then rewritten so the volumes are announced by tile-part headers. The volume list given to the
 * encoder must be the one written into the POC, since a decoder takes the packet order from there.
 */
#include "feature_codestreams.h"

#include <memory>
#include <stdexcept>

#include "codestream/context.h"
#include "codestream/markers.h"
#include "common/escape.h"
#include "codestream/decoder.h"
#include "codestream_edit.h"
#include "own_encode.h"
#include "packet_layout.h"
#include "tier2/packet_iterator.h"

namespace korvax::test {

// Each volume takes 7 bytes, as the layer end has two and the other five fields one each, so three
// volumes make a body of 21 bytes. The field order is fixed by the POC segment.
std::vector<uint8_t> PocBody(const std::vector<ProgressionVolume>& volumes)
{
    std::vector<uint8_t> body;
    for (const ProgressionVolume& v : volumes) {
        PutBytes(body, static_cast<uint32_t>(v.resolution_start), 1);
        PutBytes(body, static_cast<uint32_t>(v.component_start), 1);
        PutBytes(body, static_cast<uint32_t>(v.layer_end), 2);
        PutBytes(body, static_cast<uint32_t>(v.resolution_end), 1);
        PutBytes(body, static_cast<uint32_t>(v.component_end), 1);
        PutBytes(body, static_cast<uint32_t>(v.progression), 1);
    }
    return body;
}

std::vector<uint8_t> SwitchVolumesWithTileParts(const std::vector<uint8_t>& main_poc_codestream,
                                                const std::vector<ProgressionVolume>& volumes)
{
    // Each tile's packets of the first volume alone.
    std::vector<std::vector<size_t>> counts;
    auto context = std::make_unique<CodestreamContext>();
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    bool counted = DecodeCodestream(*context, main_poc_codestream.data(), static_cast<int32_t>(main_poc_codestream.size()),
                                    image, params) != 0 &&
                   RunArmed([&] {
                       for (size_t t = 0; t < params->tile_parameters.size(); ++t) {
                           // With its volume list cut to the first entry, the tile's iterator ends
                           // after that volume's packets, so n is where the first tile-part must
                           // stop. The counts stay in tile order, one entry a tile.
                           params->tile_parameters[t].volumes = {volumes.at(0)};
                           PacketIterator it = PacketIteratorCreate(*image, *params, static_cast<int32_t>(t));
                           size_t n = 0;
                           while (PacketIteratorNext(it)) ++n;
                           counts.push_back({n});
                       }
                   });
    // Released before the check, so a failed decode gives its state back too. The counting above
    // has to come first, as it reads image and params.
    ReleaseCodingState(*context, image, params);
    if (!counted) throw std::runtime_error("the codestream does not decode");

    Packing split;
    split.place = HeaderPlace::IN_PACKETS;
    split.parts_per_tile = 2;
    split.part_packets = counts;
    Codestream cs = SplitCodestream(RepackCodestream(main_poc_codestream, split));
    cs.main_header.erase(cs.main_header.begin() + FindSegment(cs.main_header, MARKER_POC));
    const std::vector<ProgressionVolume> first = {volumes[0]};
    // Needs at least two volumes: with one, rest is empty and the second tile-part's POC would
    // have an empty body.
    const std::vector<ProgressionVolume> rest(volumes.begin() + 1, volumes.end());
    for (TilePart& part : cs.tile_parts) part.header.push_back(MakeSegment(MARKER_POC, PocBody(part.part == 0 ? first : rest)));
    return JoinCodestream(cs);
}

std::vector<OwnCodestream> PackedAndVolumeCodestreams()
{
    OwnEncode settings;
    settings.width = 37;
    settings.height = 29;
    settings.tile_width = 16;
    settings.tile_height = 16;
    settings.resolutions = 3;
    settings.layers = 2;
    settings.precinct_exp = 2;
    settings.cblk_exp = 2;
    settings.progression = PROGRESSION_RPCL;
    settings.budget = 6000;
    std::vector<OwnCodestream> out;
    OwnEncoded plain = EncodeOwn(settings);
    // A failed encode shortens the list instead of throwing: nothing here, or the two packed
    // codestreams alone if the encode in volumes fails.
    if (plain.bytes.empty()) return out;
    out.push_back({"ppm_tiles_parts", RepackCodestream(plain.bytes, HeadersIn(HeaderPlace::PPM, 2, 30)), 37, 29, 3});
    out.push_back({"ppt_tiles_parts", RepackCodestream(plain.bytes, HeadersIn(HeaderPlace::PPT, 2, 9, true)), 37, 29, 3});

    // Read in the order PocBody writes the fields, the first volume holds layer 0 of resolutions 0
    // and 1, the second what remains of components 1 and 2, the third what remains of component 0.
    // Together they cover all 3 resolutions, 2 layers and 3 components.
    const std::vector<ProgressionVolume> volumes = {
        {0, 0, 1, 2, 3, PROGRESSION_RPCL}, {0, 1, 2, 3, 3, PROGRESSION_CPRL}, {0, 0, 2, 3, 1, PROGRESSION_LRCP}};
    settings.volumes = volumes;
    OwnEncoded in_volumes = EncodeOwn(settings);
    if (in_volumes.bytes.empty()) return out;
    Codestream cs = SplitCodestream(in_volumes.bytes);
    cs.main_header.push_back(MakeSegment(MARKER_POC, PocBody(volumes)));
    const std::vector<uint8_t> main_poc = JoinCodestream(cs);
    out.push_back({"poc_main_header", main_poc, 37, 29, 3});
    out.push_back({"poc_tile_parts", SwitchVolumesWithTileParts(main_poc, volumes), 37, 29, 3});
    return out;
}

}  // namespace korvax::test
