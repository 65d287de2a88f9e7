// The file formats of the library: this system's scrambled codestream
// (every byte XOR one fixed key, no header or trailer), plain codestreams,
// and JP2 files (ISO/IEC 15444-1 Annex I) with a contiguous codestream box.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "korvax/outcome.h"

namespace korvax {

// The byte every codestream byte is combined with in this system's files.
constexpr uint8_t SCRAMBLE_KEY = 0x6B;

void ScrambleBytes(uint8_t* bytes, int32_t length, uint8_t key);

enum class ContainerKind { NONE, CODESTREAM, SCRAMBLED, JP2 };

// Finds the codestream in a file's contents and makes it plain in place.
// A codestream starts with FF 4F FF 51, so a scrambled file's key is its first
// byte XOR 0xFF, confirmed by the next three bytes (key 0: a plain .j2k/.j2c).
// A JP2 file's codestream is the contents of its first `jp2c` box. Sets the
// codestream's offset and length within contents.
ContainerKind UnwrapCodestream(std::vector<uint8_t>& contents, int32_t& offset, int32_t& length);
// The same without changing the contents: where a plain codestream or a JP2
// file's codestream box lies (a scrambled codestream is found, and still to
// be made plain).
ContainerKind FindCodestream(std::span<const uint8_t> contents, int32_t& offset, int32_t& length);

// A JP2 file around a plain codestream, its header box made from the
// codestream's SIZ (as the encoder's files have it: the image header, bits
// per component when the components differ, greyscale for one or two
// components, sRGB for three or four). A codestream whose SIZ the reader
// cannot read is refused with the reader's words.
Outcome WrapCodestreamInJp2(const std::vector<uint8_t>& codestream, std::vector<uint8_t>& jp2);

}  // namespace korvax
