#include "korvax/jp2_picture.h"

#include <algorithm>
#include <string>

namespace korvax {
namespace {

Outcome Damaged(std::string text) { return Outcome{Reason::DAMAGED, std::move(text)}; }

// The palette's output channels for the mapping (component mapping box).
Outcome ApplyPalette(const Jp2Metadata& boxes, DecodedImage& image)
{
    const Jp2Palette& palette = boxes.palette;
    std::vector<DecodedComponent> mapped;
    for (const Jp2Mapping& m : boxes.mappings) {
        if (m.component >= image.components.size())
            return Damaged("the component mapping names component " + std::to_string(m.component) + " of " +
                           std::to_string(image.components.size()));
        const DecodedComponent& source = image.components[m.component];
        if (m.type == 0) {
            mapped.push_back(source);
            continue;
        }
        if (m.type != 1 || m.column >= palette.Columns())
            return Damaged("the component mapping names palette column " + std::to_string(m.column) + " of " +
                           std::to_string(palette.Columns()));
        DecodedComponent out = source;
        out.precision = palette.precision[m.column];
        out.is_signed = palette.is_signed[m.column];
        const int64_t columns = palette.Columns();
        for (size_t i = 0; i < source.samples.size(); ++i) {
            // Indexes beyond the palette take its last entry.
            const int64_t index = std::clamp<int64_t>(source.samples[i], 0, palette.entries - 1);
            out.samples[i] = static_cast<int32_t>(palette.values[static_cast<size_t>(index * columns + m.column)]);
        }
        mapped.push_back(std::move(out));
    }
    image.components = std::move(mapped);
    return Outcome{};
}

}  // namespace

Outcome MakePicture(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels)
{
    channels = PictureChannels{};
    channels.colour = static_cast<int32_t>(image.components.size());
    if (!boxes.present) return Outcome{};
    if (boxes.has_palette && !boxes.mappings.empty()) {
        for (int32_t c = 0; c < boxes.palette.Columns(); ++c) {
            if (boxes.palette.precision[static_cast<size_t>(c)] > 31)
                return Outcome{Reason::UNSUPPORTED, "palette columns of more than 31 bits"};
        }
        if (Outcome o = ApplyPalette(boxes, image); !o.Ok()) return o;
        channels.colour = static_cast<int32_t>(image.components.size());
    }
    if (boxes.channels.empty()) return Outcome{};
    // Colour channels by association, then the opacity of the whole image;
    // channels of other kinds (unspecified, opacity of one colour) are not
    // part of the picture.
    std::vector<int32_t> colour_of;  // association - 1 -> channel
    int32_t opacity = -1;
    bool premultiplied = false;
    for (const Jp2Channel& c : boxes.channels) {
        if (c.channel >= image.components.size())
            return Damaged("the channel definitions name channel " + std::to_string(c.channel) + " of " +
                           std::to_string(image.components.size()));
        if (c.type == JP2_CHANNEL_COLOUR && c.association >= 1 && c.association < JP2_ASSOCIATION_NONE) {
            const size_t at = static_cast<size_t>(c.association - 1);
            if (at >= image.components.size()) return Damaged("a channel definition for colour " + std::to_string(c.association));
            if (colour_of.size() <= at) colour_of.resize(at + 1, -1);
            if (colour_of[at] >= 0) return Damaged("two channels for colour " + std::to_string(c.association));
            colour_of[at] = c.channel;
        } else if ((c.type == JP2_CHANNEL_OPACITY || c.type == JP2_CHANNEL_PREMULTIPLIED_OPACITY) &&
                   c.association == JP2_ASSOCIATION_WHOLE_IMAGE && opacity < 0) {
            opacity = c.channel;
            premultiplied = c.type == JP2_CHANNEL_PREMULTIPLIED_OPACITY;
        }
    }
    if (colour_of.empty() || std::find(colour_of.begin(), colour_of.end(), -1) != colour_of.end())
        return Damaged("the channel definitions leave a colour without a channel");
    std::vector<int32_t> used = colour_of;
    if (opacity >= 0) used.push_back(opacity);
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end())
        return Damaged("the channel definitions give one channel two meanings");
    std::vector<DecodedComponent> ordered;
    for (int32_t c : colour_of) ordered.push_back(std::move(image.components[static_cast<size_t>(c)]));
    if (opacity >= 0) ordered.push_back(std::move(image.components[static_cast<size_t>(opacity)]));
    image.components = std::move(ordered);
    channels.colour = static_cast<int32_t>(colour_of.size());
    channels.alpha = opacity >= 0;
    channels.premultiplied = premultiplied;
    return Outcome{};
}

}  // namespace korvax
