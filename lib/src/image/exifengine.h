#pragma once
// The metadata engine under the photo metadata functions: exiv2, started once per process, reading
// and writing files only through an XmpMemoryIO (never a file of its own). Private to the image
// library; only the metadata sources include it.

#include "qm/image/xmpmemoryio.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <string>

namespace qm {

// exif_engine_start (exif.h) sets up XMP support with a lock, since the XMP parser's shared state
// is not thread-safe itself, CR3 and other ISO base media files, and the engine's messages routed
// to the log.

// exiv2's view of an XmpMemoryIO: reads, writes and seeks go to it; seeking past the end fails as
// it does in exiv2's own memory I/O (it never grows the bytes); a save's temporary is taken over
// through DeriveTemp and AbsorbTemp. Owns nothing: the XmpMemoryIO must outlive it.
class ExifMemoryIo : public Exiv2::BasicIo {
public:
    explicit ExifMemoryIo(XmpMemoryIO& io) : m_io(io) {}

    int open() override;
    int close() override;
    long write(const Exiv2::byte* data, long count) override;
    long write(Exiv2::BasicIo& src) override;
    int putb(Exiv2::byte data) override;
    Exiv2::DataBuf read(long count) override;
    long read(Exiv2::byte* out, long count) override;
    int getb() override;
    void transfer(Exiv2::BasicIo& src) override;
    int seek(long offset, Position from) override;
    Exiv2::byte* mmap(bool writable) override;
    int munmap() override;
    long tell() const override;
    size_t size() const override;
    bool isopen() const override;
    int error() const override;
    bool eof() const override;
    std::string path() const override;

    // Makes the temporary that transfer fills, with room for the saved file (the current size and
    // some to spare), before a save builds the new file in exiv2's own memory: made afterwards, the
    // block would lie where that file grows in place, and the next save's file would have to move.
    void reserve_transfer();

private:
    XmpMemoryIO& m_io;
    bool m_eof = false;
    bool m_error = false;
};

// Reads the image's metadata. Reads are one at a time and never run during a save's write: a
// photo's XMP packet registers the namespaces exiv2 does not know in its process-wide table (a
// damaged one can even take the place of a standard one). Standard namespaces are restored after
// every read, and every namespace a photo brought is removed again once no save still needs it, so
// the table stays as it was at start.
void exif_engine_read(Exiv2::Image& image);

// A save: the image's metadata read, changed and written back into its I/O. The namespaces its
// read registered stay until the save ends (the write needs them to encode the photo's own
// properties) and go when the last save in flight ends. Saves may write side by side.
class ExifEngineSave {
public:
    ExifEngineSave() = default;
    ~ExifEngineSave();
    ExifEngineSave(const ExifEngineSave&) = delete;
    ExifEngineSave& operator=(const ExifEngineSave&) = delete;

    void read(Exiv2::Image& image);
    void write(Exiv2::Image& image);

private:
    bool m_counted = false; // read has run: the save counts among those in flight
};

// The text of an error the engine raised, as a Verbose line (the caller logs its own Error line).
void exif_engine_report(const std::exception& error);

// Opens the bytes held by io as an exiv2 image; null when exiv2 knows no such format (nothing is
// logged). May throw standard exceptions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Exiv2::Image::AutoPtr exif_engine_open(XmpMemoryIO& io);
#pragma GCC diagnostic pop

} // namespace qm
