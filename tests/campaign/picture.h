// The campaign's pictures: synthetic sources (noise, gradients, flat areas,
// blocks with edges, texture, checkers) and crops of the photos of the
// shared bench folder, written as the PNM, PNG or PGX file the tool reads,
// and the samples the encoder is handed after the tool's own conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "case.h"

namespace korvax::campaign {

struct Plane {
    int32_t precision = 8;
    bool is_signed = false;
    std::vector<int32_t> samples;  // width * height, row-major
};

struct Picture {
    int32_t width = 0, height = 0;
    std::vector<Plane> planes;
};

// An 8-bit RGB photo, read once before the cases run.
struct Photo {
    std::string name;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};
// The photos of folder (binary 8-bit PPM files), sorted by name; none when
// it is absent.
std::vector<Photo> LoadPhotos(const std::string& folder);

// The picture as the input file holds it.
Picture MakeSource(const Case& c, const std::vector<Photo>& photos);
// Writes it as the case's input file; false with a reason. A JPEG's picture
// becomes what its decode gives (what the tool reads and codes).
bool WriteInput(const Case& c, Picture& source, const std::string& path, std::string& error);
// What the tool hands the encoder: --bits rescaled, and for the C
// interface's frames the three channels of 8 or 16 bits it codes.
Picture CodedPicture(const Case& c, const Picture& source);

}  // namespace korvax::campaign
