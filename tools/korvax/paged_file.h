// A file to decode, read into the tool's own memory as the decode reads it.
//
// The decode of a large file in stripes reads its bytes a little at a time
// and gives back what it is done with (DecodeOptions::release_input); the
// file is never held whole. A mapping of the file would do that, but the
// system fills a mapped file's pages in runs as large as its page cache
// holds them (up to 2 MiB for a file written just before), and a file cut
// short by another program while it is mapped kills the reader with SIGBUS.
// Here the bytes live in anonymous memory whose pages are filled on their
// first read, 64 KiB of the file at a time (pread, by a thread of the tool
// that the system asks for each missing page); a page given back is read
// again if it is needed again. Bytes the file no longer has read as zeros,
// a damaged file to the decoder, and Changed() says so: the tool then
// refuses the decode as a file that changed while it was being read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "reports.h"

namespace korvax::tool {

struct PagedFileState;

struct PagedFile {
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::unique_ptr<PagedFileState> state;
    bool closed_changed = false;  // Changed() when it was closed

    PagedFile();
    PagedFile(const PagedFile&) = delete;
    PagedFile& operator=(const PagedFile&) = delete;
    ~PagedFile();
    // Stops filling and gives the memory back (data is then null; Changed()
    // still tells what the reads gave).
    void Close();
    std::span<const uint8_t> Bytes() const { return {data, size}; }
    // Whether a read of the file came short or failed since it was opened
    // (it was cut short, or could not be read): what the decode read is then
    // not the file's.
    bool Changed() const;
    // A file error for path when Changed(), else success.
    Status Intact(const std::string& path) const;
};

// Opens path as a paged file when it is a regular file of 1 to max_bytes
// bytes and the system fills pages on request for the tool; false
// otherwise (the file is then read whole, or ReadFileBytes says why it
// cannot be).
bool OpenPagedFile(const std::string& path, PagedFile& file, int64_t max_bytes);

}  // namespace korvax::tool
