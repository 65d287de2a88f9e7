/*
 * Finds where each packet's header and body lie in a codestream and writes the same packets out
 * again in another arrangement. PacketLayout decodes once to get the image and parameters, then
 * reads every tile's packets a second time to record their byte spans. RepackCodestream plans the
 * tile-parts, copies the spans into them in that order and puts the headers in the packets, in PPM
 * or in PPT segments. The coded bytes are copied, never coded anew, so the samples stay the same
 * unless layers are left out.
 */
#include "packet_layout.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "codestream/context.h"
#include "codestream/markers.h"
#include "codestream/decoder.h"
#include "common/escape.h"
#include "codestream_edit.h"
#include "tile/tree.h"

namespace korvax::test {
namespace {

// A tile-part to be: which packets of the tile, and its place.
struct PartPlan {
    int32_t tile = 0;
    int32_t part = 0;
    int32_t parts = 1;
    // Half open, as indexes into the tile's packets; equal values make a tile-part without
    // packets, which is still written.
    size_t first = 0, end = 0;  // packets
};

std::vector<uint8_t> Bytes(const std::vector<uint8_t>& data, int64_t begin, int64_t end)
{
    return std::vector<uint8_t>(data.begin() + begin, data.begin() + end);
}

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) { out.insert(out.end(), more.begin(), more.end()); }

// Header bytes in segments of at most n bytes after their index byte, or
// more where the one-byte index would not number them all.
std::vector<std::vector<uint8_t>> Chunks(const std::vector<uint8_t>& bytes, size_t n)
{
    // Rounds up to the size at which 256 chunks suffice: 3000 bytes at n = 7 become chunks of 12,
    // so 250 of them. This also lifts an n of 0 whenever there are bytes, without which the loop
    // would not advance.
    n = std::max(n, (bytes.size() + 255) / 256);
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t at = 0; at < bytes.size(); at += n)
        chunks.emplace_back(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + n)));
    // No header bytes still give one empty chunk, so a tile-part without packets gets a segment
    // holding just its index.
    if (chunks.empty()) chunks.emplace_back();
    return chunks;
}

}  // namespace

Packing HeadersIn(HeaderPlace place, int32_t parts, int32_t segment_bytes, bool ppt_numbered_per_tile,
                  bool ppm_reversed)
{
    Packing packing;
    packing.place = place;
    packing.parts_per_tile = parts;
    packing.segment_bytes = segment_bytes;
    packing.ppt_numbered_per_tile = ppt_numbered_per_tile;
    packing.ppm_reversed = ppm_reversed;
    return packing;
}

std::vector<TileLayout> PacketLayout(const std::vector<uint8_t>& codestream)
{
    auto context = std::make_unique<CodestreamContext>();
    std::unique_ptr<Image> image;
    std::unique_ptr<CodingParameters> params;
    if (DecodeCodestream(*context, codestream.data(), static_cast<int32_t>(codestream.size()), image, params) == 0) {
        ReleaseCodingState(*context, image, params);
        return {};
    }
    TileCoder& coder = context->tile_coder;
    Codestream split = SplitCodestream(codestream);
    const int32_t tiles = params->tiles_wide * params->tiles_high;
    std::vector<TileLayout> layout(static_cast<size_t>(tiles));
    // Packets are read from a tile's tile-parts joined in codestream order, and the recorded spans
    // are offsets into this joined data, not into the codestream.
    for (const TilePart& part : split.tile_parts) Append(layout[static_cast<size_t>(part.tile)].data, part.data);
    bool read = RunArmed([&] {
        BuildTileStructures(coder, *image, *params);
        for (int32_t t = 0; t < tiles; ++t) {
            TileLayout& tile = layout[static_cast<size_t>(t)];
            PacketSource source;
            // The reader fills the tile's packet list through this pointer while it goes through
            // the packet headers.
            source.spans = &tile.packets;
            DecodeTilePackets(coder.bits, coder.arena, tile.data.data(), static_cast<int32_t>(tile.data.size()),
                              *image, *params, t, coder.tiles[static_cast<size_t>(t)], source);
        }
    });
    // Released whether or not the reading succeeded; the layout has its own copy of the data and
    // outlives the decoder's state.
    ReleaseCodingState(*context, image, params);
    if (!read) return {};
    return layout;
}

std::vector<uint8_t> RepackCodestream(const std::vector<uint8_t>& codestream, const Packing& packing)
{
    std::vector<TileLayout> layout = PacketLayout(codestream);
    if (layout.empty()) throw std::runtime_error("the codestream does not decode");
    Codestream split = SplitCodestream(codestream);
    // Each tile's first tile-part header keeps its segments.
    std::vector<std::vector<Segment>> first_headers(layout.size());
    // Only headers of first tile-parts are kept; segments in later ones are not carried over.
    for (const TilePart& part : split.tile_parts)
        if (part.part == 0) first_headers[static_cast<size_t>(part.tile)] = part.header;

    std::vector<PartPlan> plans;
    const int32_t parts = std::max(1, packing.parts_per_tile);
    // The parts loop is the outer one, which gives the order tile 0 part 0, tile 1 part 0 and so
    // on. PPM shares are later written in this same order.
    for (int32_t k = 0; k < parts; ++k) {
        for (size_t t = 0; t < layout.size(); ++t) {
            const size_t n = layout[t].packets.size();
            // Each end is the next part's start, so no packet is lost or doubled: 10 packets in 3
            // parts give 0 to 3, 3 to 6 and 6 to 10.
            PartPlan plan{static_cast<int32_t>(t), k, parts, n * k / parts, n * (k + 1) / parts};
            if (t < packing.part_packets.size()) {
                const std::vector<size_t>& counts = packing.part_packets[t];
                size_t first = 0;
                for (int32_t i = 0; i < k && i < static_cast<int32_t>(counts.size()); ++i) first += counts[i];
                plan.first = std::min(first, n);
                // The last part takes whatever is left, so counts of 4 and 3 split 10 packets in 3
                // parts at 4 and 7. Each earlier part needs its own count, or at() throws.
                plan.end = k + 1 == parts ? n : std::min(n, first + counts.at(static_cast<size_t>(k)));
            }
            plans.push_back(plan);
        }
    }

    std::vector<uint8_t> ppm_stream;
    std::vector<int32_t> ppt_count(layout.size(), 0);
    split.tile_parts.clear();
    for (const PartPlan& plan : plans) {
        const TileLayout& tile = layout[static_cast<size_t>(plan.tile)];
        std::vector<uint8_t> headers, bodies;
        for (size_t i = plan.first; i < plan.end; ++i) {
            const PacketSpan& span = tile.packets[i];
            // Skips header and body together, so that the two streams stay in step.
            if (span.layer >= packing.layer_limit) continue;
            // Bytes ahead of the header, an SOP segment where there is one, stay with the packet
            // data even when the header moves out.
            Append(bodies, Bytes(tile.data, span.sop_begin, span.header_begin));
            Append(packing.place == HeaderPlace::IN_PACKETS ? bodies : headers,
                   Bytes(tile.data, span.header_begin, span.header_end));
            Append(bodies, Bytes(tile.data, span.body_begin, span.body_end));
        }
        TilePart part;
        part.tile = plan.tile;
        part.part = plan.part;
        part.parts = plan.parts;
        if (plan.part == 0) part.header = first_headers[static_cast<size_t>(plan.tile)];
        part.data = std::move(bodies);
        if (packing.place == HeaderPlace::PPM) {
            // Written even when it is 0: shares are matched to tile-parts by order alone, so
            // leaving one out would hand each later tile-part the wrong headers.
            PutBytes(ppm_stream, static_cast<uint32_t>(headers.size()), 4);
            Append(ppm_stream, headers);
        } else if (packing.place == HeaderPlace::PPT) {
            int32_t& count = ppt_count[static_cast<size_t>(plan.tile)];
            // A tile whose parts need 3 and 2 segments is numbered 0 to 2 and then 3 to 4, or 0 to
            // 1 when restarting. Chunks limits the segments of one part only, so numbering over
            // the tile needs all its parts to fit in 256.
            int32_t index = packing.ppt_numbered_per_tile ? count : 0;
            for (std::vector<uint8_t>& chunk : Chunks(headers, static_cast<size_t>(packing.segment_bytes))) {
                chunk.insert(chunk.begin(), static_cast<uint8_t>(index++));
                part.header.push_back(MakeSegment(MARKER_PPT, std::move(chunk)));
                ++count;
            }
        }
        split.tile_parts.push_back(std::move(part));
    }
    // Cut only now that all shares are joined, which lets a share or its length field run across
    // two segments.
    if (packing.place == HeaderPlace::PPM) {
        std::vector<Segment> segments;
        int32_t index = 0;
        for (std::vector<uint8_t>& chunk : Chunks(ppm_stream, static_cast<size_t>(packing.segment_bytes))) {
            chunk.insert(chunk.begin(), static_cast<uint8_t>(index++));
            segments.push_back(MakeSegment(MARKER_PPM, std::move(chunk)));
        }
        // Reversed after numbering, so each segment keeps its index and the reader can restore the
        // order.
        if (packing.ppm_reversed) std::reverse(segments.begin(), segments.end());
        split.main_header.insert(split.main_header.end(), segments.begin(), segments.end());
    }
    return JoinCodestream(split);
}

}  // namespace korvax::test
