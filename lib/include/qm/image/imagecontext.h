#pragma once
// The handle through which code reaches the calling thread's image state: its decoders and encoder
// (libjpeg-turbo, LibRaw, the CR3 parser, OpenCV) and the XMP Toolkit, which keep state that must
// not be shared between threads. Each thread has one state in thread-local storage, closed at
// thread start; the first handle constructed with the open flag opens it, later handles reuse it,
// and it stays open until the thread ends. A handle owns nothing and must not be passed to another
// thread (it points at its creating thread's state).

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

class Rect2;
struct exif_t;
struct histogram_t;
struct pixelinfo_t;
struct pixels_t;
struct imagetls_t;

class ImageContext {
public:
    // Binds the handle to this thread's state and opens the state when it is not open yet and
    // open is true.
    explicit ImageContext(bool open);
    virtual ~ImageContext();
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    // Opens this thread's state (decoders, then the XMP Toolkit). The state must not be open yet.
    // A failure to start the XMP Toolkit is logged and the state opens without it.
    void open();

    // The operations below need the state open (a handle made with the open flag); on a closed
    // state they are reported through the assertion handler and fail. jpegLength needs no state.

    // Reads a file's format, size, orientation and metadata without decoding its pixels. The
    // metadata record is emptied first. True when some reader recognised the bytes.
    bool readInfo(const buffer_t& bytes, ImageFormat& format, pixelinfo_t& info, exif_t& exif);
    // The width and height a JPEG's header declares, read by the JPEG decoder as a decode would
    // read them, without its metadata or pixels. False when the bytes are no JPEG or the header
    // does not read.
    bool readJpegSize(const buffer_t& bytes, u32& width, u32& height);
    // Decodes a file's bytes: format detection, then the JPEG, raw, CR3 and OpenCV decoders in
    // turn until one produces pixels. Pixels whose orientation is still not known take the file's
    // metadata orientation. False when no decoder accepts the bytes.
    bool decode(const buffer_t& bytes, ImageFormat& format, pixels_t& pixels);
    // Encodes pixels into out. Only JPEG is encoded; any other format gives false without a log
    // line.
    bool encode(ImageFormat format, const pixels_t& pixels, buffer_t& out);
    // The length of the JPEG stream at the start of bytes; 0 when the bytes are not JPEG.
    u64 jpegLength(const buffer_t& bytes);

    // The region of the pixels a blit works on: the whole image (0, 0, width, height) without a
    // rect, the rect itself when it lies inside the whole image and is at least one pixel wide
    // and high (widths and heights truncated to whole pixels); false otherwise (also for a NaN
    // edge). Needs only the pixels' size, not their bytes.
    bool resolveRegion(const pixels_t& pixels, const Rect2* rect, Rect2& out);
    // The histogram of the pixels (histogram_build on this thread's state).
    bool histogram(const pixels_t& pixels, histogram_t& out);

private:
    imagetls_t* m_tls = nullptr;
};

} // namespace qm
