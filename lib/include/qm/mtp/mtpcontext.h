#pragma once
// The camera protocol state of one thread (a camera thread or a transport download thread): a scratch
// transfer buffer for data phases, a second one for the chunks of downloads gathered into the first,
// a barcode scanner for downloaded photos, the folder for texture
// caches, and the two configuration keys that steer what happens after a download. MtpContext is a
// cheap handle on the calling thread's copy: it owns nothing, and destroying it leaves the state as
// it is. The state is made on the thread's first handle and released when the thread's core runtime
// ends (its last context_term); a thread may close it earlier and open it again later. A handle and
// the state it reaches belong to the calling thread alone.

#include "qm/core/base.h"

namespace qm {

class BarcodeScanner;
struct folder_t;
struct mtpbuffer_t;
struct mtpcontext_tls_t;

class MtpContext {
public:
    // Reaches the calling thread's state, making it on the thread's first use; opens it when `open`
    // is true and it is not open yet.
    explicit MtpContext(bool open = true);
    virtual ~MtpContext();

    // Prepares the scratch buffers, the cache folder (the application data folder + "cache"; empty
    // while the application has no data folder) and binds "qmcamera.cache_images" (default "false")
    // and "qmimage.max_texture_size" (default "8192"). Asserts that the state is not open.
    void open();
    // Unbinds the keys and releases the cache folder and the scratch buffers; nothing when not open.
    void close();
    bool isOpen() const;

    mtpbuffer_t& buffer();
    // The buffer a download that arrives in chunks reads each chunk into, while the chunks gather in
    // its destination; it keeps its room from one download to the next.
    mtpbuffer_t& chunkBuffer();
    BarcodeScanner& barcodeScanner();
    const folder_t& cacheFolder();
    // Whether downloaded photos are turned into cached texture levels: the key is exactly "true".
    // Re-read only when the key changed.
    bool cacheImages();
    // The largest texture level size: the key's decimal number cut to 32 bits (0 without digits).
    // Re-read only when the key changed.
    u32 maxTextureSize();

private:
    mtpcontext_tls_t* m_tls;
};

} // namespace qm
