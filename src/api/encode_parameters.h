// The C++ encoder's coding parameters: what EncodeSettings make for an
// image, the one builder of every encode's parameters (KORVAX_WRITE's fixed
// choices are a preset of the settings, api/write_preset.h), and the
// encoders on the codec's own image record, for the library and its tests.
#pragma once

#include <cstdint>
#include <vector>

#include "common/params.h"
#include "korvax/encode.h"

namespace korvax {

// The coding parameters of settings for image (planes filled in); an
// INVALID_ARGUMENT outcome names the setting that cannot be used.
Outcome MakeCodingParameters(const Image& image, const EncodeSettings& settings, CodingParameters& params);

// The interface's encoders on the codec's image record.
Outcome EncodeWithSettings(Codec& codec, Image& image, const EncodeSettings& settings, OutputFormat format,
                           std::vector<uint8_t>& file_bytes);
// From rows, into the image record's geometry (its planes empty).
Outcome EncodeRowsWithSettings(Codec& codec, Image& image, const SourceRows& rows, const EncodeSettings& settings,
                               OutputFormat format, std::vector<uint8_t>& file_bytes);
double Psnr(const Image& original, const DecodedImage& decoded);
// The PSNR of decoded against the planes of original's components.
double PlanesPsnr(const Image& original, const std::vector<const SamplePlane*>& planes, const DecodedImage& decoded);
Outcome EncodeForPsnr(Codec& codec, const Image& original, EncodeSettings settings, OutputFormat format,
                      double target, std::vector<uint8_t>& best);
Outcome ImportFrame(Codec& codec, const _JPEG2K_CORE_PROPERTIES& record, Image& image);
// The smallest file and a rate's budget of the image record's geometry.
Outcome SmallestCodestreamBytes(Codec& codec, const Image& image, EncodeSettings settings, int64_t& bytes);
Outcome RateTarget(Codec& codec, const Image& image, const EncodeSettings& settings, int32_t rate,
                   int64_t wrapper_bytes, int64_t& bytes);

// ApplyTargets on the codec's image record (its geometry), whose file adds
// wrapper bytes around the codestream (a JP2 file's boxes).
Outcome ApplyTargets(Codec& codec, const EncodeTargets& targets, const Image& image, int64_t wrapper,
                     EncodeSettings& settings);
// The image record's geometry and components of source, without planes.
Outcome SourceGeometry(const SourceImage& source, Image& image);

// The image record of a source image, its planes moved in (their sizes
// checked against the components'), and back.
Outcome TakeSourceImage(SourceImage& source, Image& image);
void ReturnSourcePlanes(Image& image, SourceImage& source);

}  // namespace korvax
