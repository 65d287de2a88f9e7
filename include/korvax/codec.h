// The library's C++ interface: its codec contexts. Each Codec is an
// independent codec context: one call at a time on one Codec, any number of
// Codecs in any number of threads at once. Nothing in the interface throws;
// every failure comes back as an Outcome (korvax/outcome.h).
//
// The interface's headers are include/korvax/: codec.h (contexts),
// decode.h (decoding, whole or by rows), encode.h (encoding), describe.h
// (a codestream's structure), container.h (the file formats), frames.h (the
// camera hosts' frames), jp2_boxes.h and jp2_picture.h (a JP2 file's boxes
// and picture). Programs link the CMake target korvax::cxx, whose include
// path holds these and the C header alone.
#pragma once

#include <cstdint>
#include <memory>

#include "korvax/outcome.h"

namespace korvax {

struct Codec;
struct CodecDeleter {
    void operator()(Codec* codec) const;
};
using CodecHandle = std::unique_ptr<Codec, CodecDeleter>;

// A new codec context with its own workspaces.
CodecHandle CreateCodec();

// The threads the codec's code-blocks are coded on: threads (at most 64),
// or with 0 (the default) KORVAX_THREADS from the environment, else one per
// hardware thread up to 16. 1 codes in the caller's thread alone. The
// helper threads start with the first call that needs them and end with
// the codec; the output is the same for every count.
void SetThreads(Codec& codec, int32_t threads);
int32_t Threads(Codec& codec);

// The most memory one decode or encode on the codec may take for its image
// planes, parameter records, tile structures and coded data: by default
// 2 GiB, which holds an 8192 x 8192 image of four components. A call that
// needs more is refused as beyond the codec's limits (Reason::LIMIT), with
// the figures, before it takes the memory.
void SetMemoryLimit(Codec& codec, uint64_t bytes);
uint64_t MemoryLimit(const Codec& codec);
// The same for the library-wide context behind the C interface
// (KORVAX_READ, KORVAX_WRITE).
void SetLibraryMemoryLimit(uint64_t bytes);

// How many tiles the decodes of every Codec in this process have
// reconstructed so far: a window decode counts only the tiles it reaches.
// Cheap to read from any thread; meant for tests and diagnostics.
uint64_t TilesDecoded();

}  // namespace korvax
