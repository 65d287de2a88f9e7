// Reading the boxes of a JP2 file: a walk over the boxes of the file and of
// its superboxes (jp2h, res, uinf), each box's contents read by its type
// within its own length.
#include "korvax/jp2_boxes.h"

#include <cmath>
#include <cstring>

namespace korvax {

// Turns the bytes of a JP2 file into a Jp2Metadata record. ReadJp2Boxes checks the signature and
// starts Walker::Walk, which bounds each box, hands its contents to a reader chosen by type, and
// calls itself for superboxes. The readers take their values through a Fields cursor and write
// straight into the shared record. The first failure is kept as the record's damage text and ends
// the walk, while what was read before it stays. The resolution conversions and the XMP lookup
// work on the finished record or on plain numbers.
const std::array<uint8_t, 16> XMP_UUID = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                          0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};

namespace {

constexpr uint8_t SIGNATURE[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
// Superboxes nest only a few deep in a JP2 file; deeper ones are damage.
constexpr int32_t MAX_DEPTH = 4;
// Boxes listed at most: a file of millions of tiny boxes is described by
// its first ones.
constexpr size_t MAX_LISTED = 4096;
constexpr int32_t MAX_PALETTE_ENTRIES = 1024;
constexpr int32_t MAX_PALETTE_COLUMNS = 255;

// Big-endian fields within [pos, end); reading past end fails the box.
struct Fields {
    const uint8_t* data;
    int64_t pos;
    int64_t end;
    bool ok = true;

    uint64_t Read(int n)
    {
        // A failed read moves to the end and leaves ok false for good, so a reader can take
        // several fields in a row and test ok once. The zeros returned meanwhile must not be
        // trusted before that test.
        if (end - pos < n) {
            ok = false;
            pos = end;
            return 0;
        }
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | data[pos++];
        return v;
    }
    int64_t Left() const { return end - pos; }
};

std::string TypeText(uint32_t type)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((type >> shift) & 0xFF);
        // Unprintable bytes become '?', so a damaged type can still be shown in a message:
        // 0x00786D6C gives "?xml".
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

// Being constexpr, it can serve in case labels. The array of five takes exactly four characters
// and the terminator, so short names need their trailing space, as in "url ".
constexpr uint32_t Type(const char (&name)[5])
{
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 | uint32_t(uint8_t(name[2])) << 8 |
           uint32_t(uint8_t(name[3]));
}

struct Walker {
    const uint8_t* data;
    int64_t size;
    Jp2Metadata& out;

    // Keeps the first message only. Walk also reads a non-empty damage as its signal to stop, so a
    // reader that fails must come through here.
    void Fail(const std::string& text)
    {
        if (out.damage.empty()) out.damage = text;
    }

    // Fields are stored before the length is tested, so after a short box some may be set;
    // has_header tells whether they are complete.
    void Header(Fields f)
    {
        out.height = static_cast<uint32_t>(f.Read(4));
        out.width = static_cast<uint32_t>(f.Read(4));
        out.components = static_cast<uint16_t>(f.Read(2));
        out.depth = static_cast<uint8_t>(f.Read(1));
        out.compression = static_cast<uint8_t>(f.Read(1));
        out.colour_unknown = static_cast<uint8_t>(f.Read(1));
        out.has_ipr = static_cast<uint8_t>(f.Read(1));
        if (!f.ok) return Fail("an image header box of fewer than 14 bytes");
        out.has_header = true;
    }

    void Colour(Fields f)
    {
        Jp2Colour colour;
        colour.method = static_cast<int32_t>(f.Read(1));
        colour.precedence = static_cast<int8_t>(f.Read(1));
        colour.approximation = static_cast<int32_t>(f.Read(1));
        // Method 1 carries a four-byte number; for any other method the rest of the box is kept as
        // raw bytes, without a look at whether it is a profile.
        if (colour.method == 1) colour.enumerated = static_cast<uint32_t>(f.Read(4));
        else if (f.Left() > 0) colour.icc.assign(data + f.pos, data + f.end);
        if (!f.ok) return Fail("a colour specification box too short for its method");
        out.colours.push_back(std::move(colour));
    }

    void Palette(Fields f)
    {
        Jp2Palette& p = out.palette;
        p.entries = static_cast<int32_t>(f.Read(2));
        const int32_t columns = static_cast<int32_t>(f.Read(1));
        if (!f.ok || p.entries < 1 || p.entries > MAX_PALETTE_ENTRIES || columns < 1 || columns > MAX_PALETTE_COLUMNS)
            return Fail("a palette box of " + std::to_string(p.entries) + " entries and " + std::to_string(columns) +
                        " columns (1 to 1024 entries, 1 to 255 columns)");
        for (int32_t c = 0; c < columns; ++c) {
            const uint8_t b = static_cast<uint8_t>(f.Read(1));
            // The low seven bits hold the depth less one and the top bit the sign: 0x87 is a
            // signed column of 8 bits.
            p.precision.push_back((b & 0x7F) + 1);
            p.is_signed.push_back((b & 0x80) != 0);
        }
        // Must come before the values are read: the shifts by the column's depth below are only
        // defined for depths under 64.
        for (int32_t c = 0; c < columns; ++c) {
            if (p.precision[static_cast<size_t>(c)] > 32)
                return Fail("a palette column of " + std::to_string(p.precision[static_cast<size_t>(c)]) + " bits");
        }
        // Values lie entry by entry, so entry e of column c is at e * columns + c. The limits
        // checked above keep this to 1024 * 255 values, whatever the box claims.
        p.values.reserve(static_cast<size_t>(p.entries) * static_cast<size_t>(columns));
        for (int32_t e = 0; e < p.entries; ++e) {
            for (int32_t c = 0; c < columns; ++c) {
                const int32_t bits = p.precision[static_cast<size_t>(c)];
                // Each value fills whole bytes, so 12 bits take 2; the mask then drops the unused
                // high bits.
                const int bytes = (bits + 7) / 8;
                uint64_t v = f.Read(bytes) & ((uint64_t{1} << bits) - 1);
                int64_t value = static_cast<int64_t>(v);
                // Sign extension by hand: in 8 bits 0xFE is 254, its top bit is set, and 254 - 256
                // gives -2.
                if (p.is_signed[static_cast<size_t>(c)] && (v >> (bits - 1)) != 0) value -= int64_t{1} << bits;
                p.values.push_back(value);
            }
        }
        if (!f.ok) return Fail("a palette box shorter than its entries");
        out.has_palette = true;
    }

    void Mapping(Fields f)
    {
        // With whole groups of four bytes the reads in the loop cannot fail, which is why ok is
        // not tested after it.
        if (f.Left() % 4 != 0) return Fail("a component mapping box whose length is not 4 bytes a channel");
        while (f.Left() > 0) {
            Jp2Mapping m;
            m.component = static_cast<uint16_t>(f.Read(2));
            m.type = static_cast<uint8_t>(f.Read(1));
            m.column = static_cast<uint8_t>(f.Read(1));
            out.mappings.push_back(m);
        }
    }

    void Channels(Fields f)
    {
        const int64_t count = static_cast<int64_t>(f.Read(2));
        // Six bytes a channel must fill the box exactly: 3 channels need 18 bytes after the count.
        // The loop can then read without further tests.
        if (!f.ok || f.Left() != count * 6)
            return Fail("a channel definition box of " + std::to_string(count) + " channels in " +
                        std::to_string(f.Left()) + " bytes");
        for (int64_t i = 0; i < count; ++i) {
            Jp2Channel c;
            c.channel = static_cast<uint16_t>(f.Read(2));
            c.type = static_cast<uint16_t>(f.Read(2));
            c.association = static_cast<uint16_t>(f.Read(2));
            out.channels.push_back(c);
        }
    }

    // Serves both resolution boxes; r is the record's member to fill and name only words the
    // message. A zero denominator is accepted here and handled when the value is computed.
    void Resolution(Fields f, Jp2Resolution& r, const char* name)
    {
        r.vertical_numerator = static_cast<uint16_t>(f.Read(2));
        r.vertical_denominator = static_cast<uint16_t>(f.Read(2));
        r.horizontal_numerator = static_cast<uint16_t>(f.Read(2));
        r.horizontal_denominator = static_cast<uint16_t>(f.Read(2));
        r.vertical_exponent = static_cast<int8_t>(f.Read(1));
        r.horizontal_exponent = static_cast<int8_t>(f.Read(1));
        if (!f.ok) return Fail(std::string("a ") + name + " box of fewer than 10 bytes");
        r.present = true;
    }

    // Keeps at most 64 compatible brands, so a huge box cannot swell the record; those beyond are
    // dropped without being called damage.
    void FileType(Fields f)
    {
        out.brand = TypeText(static_cast<uint32_t>(f.Read(4)));
        out.minor_version = static_cast<uint32_t>(f.Read(4));
        if (!f.ok || f.Left() % 4 != 0) return Fail("a file type box that is not whole four-byte fields");
        while (f.Left() > 0 && out.compatible.size() < 64) out.compatible.push_back(TypeText(static_cast<uint32_t>(f.Read(4))));
    }

    void UuidBox(Fields f)
    {
        Jp2Uuid box;
        for (uint8_t& b : box.id) b = static_cast<uint8_t>(f.Read(1));
        if (!f.ok) return Fail("a UUID box of fewer than 16 bytes");
        // Whatever follows the 16 bytes of the identifier is kept uninterpreted, and may be empty.
        box.data.assign(data + f.pos, data + f.end);
        out.uuids.push_back(std::move(box));
    }

    void UuidList(Fields f)
    {
        const int64_t count = static_cast<int64_t>(f.Read(2));
        if (!f.ok || f.Left() != count * 16) return Fail("a UUID list box whose count does not fit its length");
        for (int64_t i = 0; i < count; ++i) {
            std::array<uint8_t, 16> id{};
            for (uint8_t& b : id) b = static_cast<uint8_t>(f.Read(1));
            out.uuid_list.push_back(id);
        }
    }

    void Url(Fields f)
    {
        f.Read(4);  // version and flags
        if (!f.ok) return Fail("a URL box of fewer than 4 bytes");
        std::string url(reinterpret_cast<const char*>(data + f.pos), static_cast<size_t>(f.Left()));
        // The text ends at the first NUL or, without one, at the end of the box.
        if (const size_t nul = url.find('\0'); nul != std::string::npos) url.resize(nul);
        out.url = url;
    }

    // The boxes in [begin, end) at depth; parent names the superbox.
    void Walk(int64_t begin, int64_t end, int32_t depth, uint32_t parent)
    {
        int64_t position = begin;
        while (position < end) {
            // One to seven bytes left over after the last box are damage too, as no header fits in
            // them.
            if (end - position < 8) return Fail("a box header cut short at byte " + std::to_string(position));
            Fields head{data, position, end};
            uint64_t length = head.Read(4);
            const uint32_t type = static_cast<uint32_t>(head.Read(4));
            int64_t header = 8;
            // Length 1 means that the real length follows as 64 bits, which makes the header 16
            // bytes.
            if (length == 1) {
                length = head.Read(8);
                header = 16;
                if (!head.ok) return Fail("a box's extended length cut short at byte " + std::to_string(position));
            } else if (length == 0) {
                length = static_cast<uint64_t>(end - position);  // to the end of its parent
            }
            const bool codestream = type == Type("jp2c") && depth == 0;
            // A length below the header's own would put the end of the box before its contents,
            // and a zero extended length would keep the loop at the same position for ever.
            if (length < static_cast<uint64_t>(header))
                return Fail("box '" + TypeText(type) + "' at byte " + std::to_string(position) + " has length " +
                            std::to_string(length));
            // Compared unsigned against the bytes left, without adding to position, so a huge
            // extended length cannot overflow. Past this block the length fits the parent and can
            // be cast to signed.
            if (length > static_cast<uint64_t>(end - position)) {
                // A codestream box cut short still holds the codestream's start.
                if (!codestream)
                    return Fail("box '" + TypeText(type) + "' at byte " + std::to_string(position) + " of " +
                                std::to_string(length) + " bytes runs past the end of " +
                                (depth == 0 ? std::string("the file") : "its '" + TypeText(parent) + "' box"));
                length = static_cast<uint64_t>(end - position);
            }
            const int64_t body = position + header, box_end = position + static_cast<int64_t>(length);
            Jp2BoxEntry entry{TypeText(type), position, static_cast<int64_t>(length), depth, true};
            // Readers get a copy of this cursor. The walk moves on by the box's length, never by
            // how much a reader consumed.
            Fields f{data, body, box_end};
            switch (type) {
            case Type("ftyp"): FileType(f); break;
            case Type("ihdr"): Header(f); break;
            case Type("bpcc"): out.component_depths.assign(data + body, data + box_end); break;
            case Type("colr"): Colour(f); break;
            case Type("pclr"): Palette(f); break;
            case Type("cmap"): Mapping(f); break;
            case Type("cdef"): Channels(f); break;
            case Type("resc"): Resolution(f, out.capture, "capture resolution"); break;
            case Type("resd"): Resolution(f, out.display, "display resolution"); break;
            case Type("xml "): out.xml.emplace_back(reinterpret_cast<const char*>(data + body), static_cast<size_t>(box_end - body)); break;
            case Type("uuid"): UuidBox(f); break;
            case Type("jp2i"): out.ipr.assign(data + body, data + box_end); break;
            case Type("ulst"): UuidList(f); break;
            case Type("url "): Url(f); break;
            case Type("jp2c"):
                // The first codestream box wins; a negative offset stands for none found yet.
                if (out.codestream_offset < 0) {
                    out.codestream_offset = body;
                    out.codestream_length = box_end - body;
                }
                break;
            // Known types without fields to read here; the three superboxes among them are entered
            // further down.
            case Type("jp2h"): case Type("res "): case Type("uinf"): case Type("jP  "): break;
            default:
                entry.known = false;
                if (out.skipped.size() < 64)
                    out.skipped.push_back("'" + TypeText(type) + "' at byte " + std::to_string(position));
                break;
            }
            // Listed before its children are walked, so the list runs in file order with a parent
            // ahead of its contents. A box whose reader failed is listed as well.
            if (out.boxes.size() < MAX_LISTED) out.boxes.push_back(entry);
            if (type == Type("jp2h") || type == Type("res ") || type == Type("uinf")) {
                // Bounds the recursion: boxes at depths 0 to 3 are read, and a superbox found at
                // depth 3 is damage.
                if (depth + 1 >= MAX_DEPTH) return Fail("boxes nested more than " + std::to_string(MAX_DEPTH) + " deep");
                Walk(body, box_end, depth + 1, type);
            }
            // Stops after a failed reader and also after a failed nested walk, so damage deep
            // inside ends every level.
            if (!out.damage.empty()) return;
            position = box_end;
        }
    }
};

}  // namespace

// The fraction times a power of ten: 30000 / 254 with exponent 2 is about 11811. A zero
// denominator gives 0.0 instead of a division by zero.
double Jp2Resolution::Vertical() const
{
    if (vertical_denominator == 0) return 0.0;
    return double(vertical_numerator) / vertical_denominator * std::pow(10.0, vertical_exponent);
}

double Jp2Resolution::Horizontal() const
{
    if (horizontal_denominator == 0) return 0.0;
    return double(horizontal_numerator) / horizontal_denominator * std::pow(10.0, horizontal_exponent);
}

Jp2Resolution ResolutionPerMetre(double x, double y)
{
    Jp2Resolution r;
    // Written as a negation so that NaN is refused too; the result then has present unset. The
    // upper limit is what 127 divisions by ten can still bring down to 65000, within the
    // numerator's 16 bits.
    if (!(x > 0 && y > 0 && x < 6.5e131 && y < 6.5e131)) return r;
    auto fit = [](double value, uint16_t& numerator, int8_t& exponent) {
        exponent = 0;
        // Stopping below 65535 leaves room for the rounding: the numerator is at most 65535. A
        // value of 100000 becomes 10000 with exponent 1.
        while (value >= 65535.0 && exponent < 127) {
            value /= 10.0;
            ++exponent;
        }
        numerator = static_cast<uint16_t>(value + 0.5);
    };
    r.present = true;
    r.vertical_denominator = r.horizontal_denominator = 1;
    fit(y, r.vertical_numerator, r.vertical_exponent);
    fit(x, r.horizontal_numerator, r.horizontal_exponent);
    return r;
}

void ReadJp2Boxes(std::span<const uint8_t> file, Jp2Metadata& metadata)
{
    metadata = Jp2Metadata{};
    // Without the signature the record stays empty, with neither present nor damage set, so a file
    // that is no JP2 differs from a damaged one.
    if (file.size() < sizeof SIGNATURE || std::memcmp(file.data(), SIGNATURE, sizeof SIGNATURE) != 0) return;
    metadata.present = true;
    Walker walker{file.data(), static_cast<int64_t>(file.size()), metadata};
    walker.Walk(0, static_cast<int64_t>(file.size()), 0, 0);
    // Reported only if the walk met no damage, as an earlier failure may be the reason no
    // codestream was reached.
    if (metadata.damage.empty() && metadata.codestream_offset < 0)
        metadata.damage = "no codestream box (the file ends at byte " + std::to_string(file.size()) + ")";
}

// Returns the contents of the first box with the XMP identifier, byte for byte. An empty string
// means either no such box or an empty one.
std::string XmpOf(const Jp2Metadata& metadata)
{
    for (const Jp2Uuid& box : metadata.uuids) {
        if (box.id == XMP_UUID) return std::string(box.data.begin(), box.data.end());
    }
    return {};
}

}  // namespace korvax
