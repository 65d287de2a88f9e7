/*
 * Turns decoded components into the picture the boxes describe: palette lookup first, then channel
 * order, then sizes and colour values. MakePicture resets the PictureChannels record and runs
 * ShapeChannels, which reorders image.components and notes how many are colours and whether an
 * opacity channel follows them. Only when that succeeds does FinishPicture work on the sample
 * values, relying on this layout: colours at 0 to colour - 1, opacity at index colour. The image
 * is changed in place throughout, and planes are moved where possible.
 */
#include "korvax/jp2_picture.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace korvax {
namespace {

Outcome Damaged(std::string text) { return Outcome{Reason::DAMAGED, std::move(text)}; }

// The palette's output channels for the mapping (component mapping box).
Outcome ApplyPalette(const Jp2Metadata& boxes, DecodedImage& image)
{
    const Jp2Palette& palette = boxes.palette;
    // Built aside and swapped in at the end, because several mappings may read the same component;
    // a refused mapping therefore leaves image.components as it was.
    std::vector<DecodedComponent> mapped;
    for (const Jp2Mapping& m : boxes.mappings) {
        if (m.component >= image.components.size())
            return Damaged("the component mapping names component " + std::to_string(m.component) + " of " +
                           std::to_string(image.components.size()));
        const DecodedComponent& source = image.components[m.component];
        // Type 0 passes the component through unchanged. It is copied, not moved, since a later
        // mapping may name it again.
        if (m.type == 0) {
            mapped.push_back(source);
            continue;
        }
        if (m.type != 1 || m.column >= palette.Columns())
            return Damaged("the component mapping names palette column " + std::to_string(m.column) + " of " +
                           std::to_string(palette.Columns()));
        // The copy brings along the geometry and a sample buffer of the right size; precision,
        // sign and every sample are then replaced from the palette column.
        DecodedComponent out = source;
        out.precision = palette.precision[m.column];
        out.is_signed = palette.is_signed[m.column];
        const int64_t columns = palette.Columns();
        for (size_t i = 0; i < source.samples.size(); ++i) {
            // Indexes beyond the palette take its last entry.
            const int64_t index = std::clamp<int64_t>(source.samples[i], 0, palette.entries - 1);
            // Entries are stored row by row, one value per column. With 4 entries of 3 columns,
            // sample 2 for column 1 reads value 2 * 3 + 1 = 7; sample 9 is held to entry 3 and
            // reads value 10.
            out.samples[i] = static_cast<int32_t>(palette.values[static_cast<size_t>(index * columns + m.column)]);
        }
        mapped.push_back(std::move(out));
    }
    image.components = std::move(mapped);
    return Outcome{};
}

// Every component at the picture's size: a sub-sampled one's sample
// covers its dx x dy pixels of the picture's grid. True when one changed.
bool BringToPictureSize(DecodedImage& image)
{
    const int64_t width = image.x1 - image.x0, height = image.y1 - image.y0;
    if (width <= 0 || height <= 0) return false;
    bool changed = false;
    for (DecodedComponent& plane : image.components) {
        if (plane.width == width && plane.height == height) continue;
        if (plane.width <= 0 || plane.height <= 0 || plane.dx <= 0 || plane.dy <= 0) continue;
        // The source column of each picture column is the same for every row, so it is worked out
        // once per plane. The division rounds down and can fall before the plane's first sample:
        // with image.x0 = 1, dx = 2 and plane.x0 = 1, x = 0 gives 0 - 1 = -1, held to 0, while x =
        // 1 and x = 2 both give 0.
        std::vector<int32_t> column(static_cast<size_t>(width));
        for (int64_t x = 0; x < width; ++x)
            column[static_cast<size_t>(x)] =
                static_cast<int32_t>(std::clamp<int64_t>((image.x0 + x) / plane.dx - plane.x0, 0, plane.width - 1));
        SamplePlane samples(static_cast<size_t>(width * height));
        for (int64_t y = 0; y < height; ++y) {
            const int64_t row = std::clamp<int64_t>((image.y0 + y) / plane.dy - plane.y0, 0, plane.height - 1);
            const int32_t* from = plane.samples.data() + row * plane.width;
            int32_t* to = samples.data() + y * width;
            for (int64_t x = 0; x < width; ++x) to[x] = from[column[static_cast<size_t>(x)]];
        }
        plane.samples = std::move(samples);
        plane.width = static_cast<int32_t>(width);
        plane.height = static_cast<int32_t>(height);
        // The plane now lies on the picture's own grid, so its origin and steps must say so along
        // with its size.
        plane.x0 = static_cast<int32_t>(image.x0);
        plane.y0 = static_cast<int32_t>(image.y0);
        plane.dx = plane.dy = 1;
        changed = true;
    }
    return changed;
}

// sYCC (IEC 61966-2-1 Annex G; Cb and Cr offset by half the range) to RGB
// in place, rounded and clamped to the components' range.
void SyccToRgb(DecodedImage& image)
{
    DecodedComponent& y = image.components[0];
    DecodedComponent& cb = image.components[1];
    DecodedComponent& cr = image.components[2];
    // Centre of the unsigned chroma range: for 8 bits the offset is 128 and top is 255.
    // FinishPicture admits precisions of 1 to 16 only, which keeps the shifts valid.
    const double offset = double(int64_t{1} << (y.precision - 1));
    const int32_t top = static_cast<int32_t>((int64_t{1} << y.precision) - 1);
    for (size_t i = 0; i < y.samples.size(); ++i) {
        // All three inputs are read before any is overwritten, because the planes are reused for
        // the result. For 8-bit 100, 128, 178 the offsets leave b = 0 and r = 50, giving red 170,
        // green 64 and blue 100.
        const double l = y.samples[i], b = cb.samples[i] - offset, r = cr.samples[i] - offset;
        auto to = [&](double v) { return std::clamp(static_cast<int32_t>(std::lround(v)), 0, top); };
        const int32_t red = to(l + 1.402 * r), green = to(l - 0.344136 * b - 0.714136 * r), blue = to(l + 1.772 * b);
        y.samples[i] = red;
        cb.samples[i] = green;
        cr.samples[i] = blue;
    }
}

// Colours premultiplied by the opacity made straight again, as PNG, TIFF
// and RGBA arrays hold them: c * (2^p_alpha - 1) / alpha, rounded and
// clamped; a transparent pixel's colours are 0.
void Unpremultiply(DecodedImage& image, int32_t colours)
{
    const DecodedComponent& alpha = image.components[static_cast<size_t>(colours)];
    const int64_t opaque = (int64_t{1} << alpha.precision) - 1;
    for (int32_t c = 0; c < colours; ++c) {
        DecodedComponent& plane = image.components[static_cast<size_t>(c)];
        // Planes of another size have no matching opacity sample at index i, and signed ones don't
        // start at 0, so both keep their values.
        if (plane.samples.size() != alpha.samples.size() || plane.is_signed) continue;
        const int64_t top = (int64_t{1} << plane.precision) - 1;
        for (size_t i = 0; i < plane.samples.size(); ++i) {
            const int64_t a = alpha.samples[i];
            // Adding a / 2 rounds to nearest. With 8 bits, colour 64 at opacity 128 gives (64 *
            // 255 + 64) / 128 = 128; colour 200 at opacity 100 would give 510 and is held to 255.
            // The product is formed in 64 bits.
            plane.samples[i] = a <= 0 ? 0 : static_cast<int32_t>(std::min(top, (plane.samples[i] * opaque + a / 2) / a));
        }
    }
}

bool IsSycc(const Jp2Metadata& boxes)
{
    for (const Jp2Colour& c : boxes.colours) {
        if (c.method == 1) return c.enumerated == JP2_COLOUR_SYCC;  // the first enumerated one counts
    }
    return false;
}

// The picture's own sizes and colours once its channels are in order.
void FinishPicture(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels, bool full_size)
{
    // Resampling comes first because the later steps pair samples by index and need planes of
    // equal length. Without full_size, sub-sampled chroma fails the size test below, so the
    // picture stays in sYCC and from_sycc stays false.
    if (full_size) channels.resampled = BringToPictureSize(image);
    // premultiplied is set only together with an opacity channel, so index channels.colour exists
    // whenever it is read here.
    if (channels.premultiplied && !image.components[static_cast<size_t>(channels.colour)].is_signed &&
        image.components[static_cast<size_t>(channels.colour)].precision <= 30)
        Unpremultiply(image, channels.colour);
    if (!boxes.present || !IsSycc(boxes) || channels.colour != 3 || image.components.size() < 3) return;
    const DecodedComponent& first = image.components[0];
    for (int32_t c = 0; c < 3; ++c) {
        const DecodedComponent& p = image.components[static_cast<size_t>(c)];
        if (p.is_signed || p.precision != first.precision || p.precision < 1 || p.precision > 16 ||
            p.samples.size() != first.samples.size())
            return;
    }
    SyccToRgb(image);
    channels.from_sycc = true;
}

// The channels as the boxes order them (palette, channel definitions).
Outcome ShapeChannels(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels)
{
    if (!boxes.present) return Outcome{};
    if (boxes.has_palette && !boxes.mappings.empty()) {
        for (int32_t c = 0; c < boxes.palette.Columns(); ++c) {
            // Samples are held as int32_t, which has no room for unsigned values of 32 bits or
            // more.
            if (boxes.palette.precision[static_cast<size_t>(c)] > 31)
                return Outcome{Reason::UNSUPPORTED, "palette columns of more than 31 bits"};
        }
        if (Outcome o = ApplyPalette(boxes, image); !o.Ok()) return o;
        // After the palette, all mapped components count as colours until channel definitions say
        // otherwise.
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
        // Checked for every definition, including those of kinds that are ignored below.
        if (c.channel >= image.components.size())
            return Damaged("the channel definitions name channel " + std::to_string(c.channel) + " of " +
                           std::to_string(image.components.size()));
        if (c.type == JP2_CHANNEL_COLOUR && c.association >= 1 && c.association < JP2_ASSOCIATION_NONE) {
            // Associations count from 1. Channels 0, 1, 2 with associations 3, 2, 1 give colour_of
            // = {2, 1, 0}, which reverses the components. The bound on the next line keeps a large
            // association from growing the table.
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
    // The -1 entries are gaps left by resize: associations 1 and 3 without a 2 end here.
    if (colour_of.empty() || std::find(colour_of.begin(), colour_of.end(), -1) != colour_of.end())
        return Damaged("the channel definitions leave a colour without a channel");
    // A sorted copy brings repeats side by side while colour_of keeps its order. Colours {0, 1, 2}
    // with opacity 2 give {0, 1, 2, 2} and are refused; otherwise the moves below would take the
    // same component twice.
    std::vector<int32_t> used = colour_of;
    if (opacity >= 0) used.push_back(opacity);
    std::sort(used.begin(), used.end());
    if (std::adjacent_find(used.begin(), used.end()) != used.end())
        return Damaged("the channel definitions give one channel two meanings");
    std::vector<DecodedComponent> ordered;
    for (int32_t c : colour_of) ordered.push_back(std::move(image.components[static_cast<size_t>(c)]));
    // Opacity goes straight after the last colour, where FinishPicture and Unpremultiply look for
    // it. Components not moved into ordered are dropped with the old vector.
    if (opacity >= 0) ordered.push_back(std::move(image.components[static_cast<size_t>(opacity)]));
    image.components = std::move(ordered);
    channels.colour = static_cast<int32_t>(colour_of.size());
    channels.alpha = opacity >= 0;
    channels.premultiplied = premultiplied;
    return Outcome{};
}

}  // namespace

// On failure FinishPicture is not run, but a palette may already have been applied when the
// channel definitions are refused, so image can then hold the mapped components.
Outcome MakePicture(const Jp2Metadata& boxes, DecodedImage& image, PictureChannels& channels, bool full_size)
{
    channels = PictureChannels{};
    channels.colour = static_cast<int32_t>(image.components.size());
    Outcome shaped = ShapeChannels(boxes, image, channels);
    if (shaped.Ok()) FinishPicture(boxes, image, channels, full_size);
    return shaped;
}

}  // namespace korvax
