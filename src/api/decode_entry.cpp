// KORVAX_READ once the call is accepted: type 0 decodes a file and keeps the
// image, type 2 copies it into the host's frame and releases it.
#include "api/container.h"
#include "api/file_io.h"
#include "api/frame_rule.h"
#include "api/library.h"
#include "api/pixels.h"
#include "codestream/decoder.h"

namespace korvax {
namespace {

void ReleaseHeldImage()
{
    LibraryState& library = Library();
    if (library.held_image || library.held_params)
        ReleaseCodingState(library.codec.codestream, library.held_image, library.held_params);
}

_KORVAX_ERROR DecodeFile(_JPEG2K_CORE_PROPERTIES& p)
{
    LibraryState& library = Library();
    std::vector<uint8_t> contents;
    FileStatus status = ReadWholeFile(p.file_name, contents);
    ReleaseHeldImage();  // a new type 0 call replaces what was kept
    if (status != FileStatus::OK) return KORVAX_FILE_FAILURE;

    int32_t offset = 0;
    int32_t length = 0;
    int32_t result = 0;
    bool siz_read = false;
    if (UnwrapCodestream(contents, offset, length) != ContainerKind::NONE) {
        CodestreamContext& codestream = library.codec.codestream;
        result = DecodeCodestream(codestream, contents.data() + offset, length, library.held_image,
                                  library.held_params);
        siz_read = DecodedSiz(codestream);
    }
    if (!siz_read) {
        ReleaseHeldImage();
        p.decoded_width = 0;
        p.decoded_height = 0;
        p.decoded_components = 0;
        return KORVAX_DECODE_FAILURE;
    }
    // What SIZ declared, also after a failed decode: the undecoded samples are 0.
    const Image& image = *library.held_image;
    p.decoded_width = ComponentWidth(image, 0);
    p.decoded_height = ComponentHeight(image, 0);
    p.decoded_components = image.num_components;
    p.precision = image.components[0].precision;
    return result != 0 ? KORVAX_OK : KORVAX_DECODE_FAILURE;
}

_KORVAX_ERROR GetPixels(_JPEG2K_CORE_PROPERTIES& p)
{
    LibraryState& library = Library();
    if (!library.held_image) return KORVAX_OK;  // nothing held: refused
    const Image& image = *library.held_image;
    const std::vector<ImageComponent>& c = image.components;
    int32_t width = ComponentWidth(image, 0);
    int32_t height = ComponentHeight(image, 0);
    int32_t bits = c[0].precision;
    bool exportable = ExportableComponents(c) && (p.channel_order == 1 || p.channel_order == 2);
    // A frame the layout would write outside of is refused, and the image stays held.
    if (exportable && (p.pixels == nullptr || p.stride < 3 * width)) return KORVAX_OK;
    if (exportable) ExportPixels(image, width, height, bits, p);
    ReleaseHeldImage();
    return KORVAX_OK;
}

}  // namespace

_KORVAX_ERROR DecodeEntry(_JPEG2K_CORE_PROPERTIES& p, int32_t io_type)
{
    if (io_type == KORVAX_IO_DECODE_FILE) return DecodeFile(p);
    if (io_type == KORVAX_IO_GET_PIXELS) return GetPixels(p);
    return KORVAX_OK;
}

}  // namespace korvax
