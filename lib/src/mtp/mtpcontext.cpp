// The per-thread camera protocol state behind MtpContext.

#include "qm/mtp/mtpcontext.h"

#include "qm/barcode/barcodescanner.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace qm {

// One instance exists per thread, and the MtpContext handles made on that thread share it. The
// constructor and destructor cover the raw buffers and the folder, while open() and close() run
// inside that span and track their own state in is_open.
struct mtpcontext_tls_t {
    mtpcontext_tls_t() {
        mtpbuffer_init(buffer);
        mtpbuffer_init(chunk_buffer);
        folder_init(cache_folder);
    }
    ~mtpcontext_tls_t() {
        mtpbuffer_free(buffer);
        mtpbuffer_free(chunk_buffer);
        folder_term(cache_folder);
    }

    u8 is_open = 0;
    u8 cache_images = 0;
    u32 max_texture_size = 8192;
    mtpbuffer_t buffer{};
    mtpbuffer_t chunk_buffer{};
    BarcodeScanner scanner;
    folder_t cache_folder{};
    Config cache_images_key;
    Config max_texture_size_key;
};

namespace {

const string_t s_cache_images_key = QM_STATIC_STRING("qmcamera.cache_images");
const string_t s_cache_images_default = QM_STATIC_STRING("false");
const string_t s_max_texture_size_key = QM_STATIC_STRING("qmimage.max_texture_size");
const string_t s_max_texture_size_default = QM_STATIC_STRING("8192");
const string_t s_true = QM_STATIC_STRING("true");

// The calling thread's state; null until its first handle and again after its core runtime ended.
thread_local std::unique_ptr<mtpcontext_tls_t> t_state;

// Closes and releases the calling thread's state when its core runtime ends, so that its keys are
// unbound and its memory returned while the runtime still runs.
void release_on_thread_exit() {
    // The hook is registered once for the process, so a thread that never made a handle has no
    // state to release.
    if (!t_state) return;
    // Passing false keeps the constructor from opening a closed state just to close it again;
    // close() then returns early if nothing was open.
    MtpContext context(false);
    context.close();
    t_state.reset();
}

// Creates the state on a thread's first call. After release_on_thread_exit has reset it, a later
// call on the same thread builds a new, closed one.
mtpcontext_tls_t& thread_state() {
    if (!t_state) {
        t_state = std::make_unique<mtpcontext_tls_t>();
        static std::once_flag s_hook;
        // One registration serves all threads, because the hook reads the thread-local pointer of
        // whichever thread runs it.
        std::call_once(s_hook, [] { context_add_thread_exit_hook(&release_on_thread_exit); });
    }
    return *t_state;
}

} // namespace

// The handle keeps a plain pointer to this thread's state, so it must stay on the thread that made
// it and must not outlive the release at thread exit.
MtpContext::MtpContext(bool open) : m_tls(&thread_state()) {
    if (open && !m_tls->is_open) this->open();
}

// Destroying a handle leaves the state open for the next one; closing takes an explicit close() or
// the thread exit hook.
MtpContext::~MtpContext() = default;

void MtpContext::open() {
    mtpcontext_tls_t& tls = *m_tls;
    QM_ASSERT_AS(tls.is_open == false, "m_tls.is_open == false");
    // A second open must not reach the buffer initialisation below, which would overwrite buffers
    // already in use.
    if (tls.is_open) return;
    mtpbuffer_init(tls.buffer);
    buffer_set_tag(tls.buffer.buffer, make_tag("mtp"));
    tls.buffer.packet_size = 512;
    mtpbuffer_init(tls.chunk_buffer);
    const string_t& data_folder = context_folder();
    if (string_not_empty(data_folder))
        folder_set_joined(tls.cache_folder, data_folder, string_make("cache"));
    else
        folder_clear(tls.cache_folder);
    tls.cache_images_key.bind(s_cache_images_key, s_cache_images_default);
    tls.max_texture_size_key.bind(s_max_texture_size_key, s_max_texture_size_default);
    tls.is_open = 1;
}

void MtpContext::close() {
    mtpcontext_tls_t& tls = *m_tls;
    if (!tls.is_open) return;
    tls.cache_images_key.unbind();
    tls.max_texture_size_key.unbind();
    folder_clear(tls.cache_folder);
    mtpbuffer_free(tls.buffer);
    mtpbuffer_free(tls.chunk_buffer);
    tls.is_open = 0;
}

bool MtpContext::isOpen() const {
    return m_tls->is_open != 0;
}

mtpbuffer_t& MtpContext::buffer() {
    return m_tls->buffer;
}

mtpbuffer_t& MtpContext::chunkBuffer() {
    return m_tls->chunk_buffer;
}

BarcodeScanner& MtpContext::barcodeScanner() {
    return m_tls->scanner;
}

const folder_t& MtpContext::cacheFolder() {
    return m_tls->cache_folder;
}

bool MtpContext::cacheImages() {
    mtpcontext_tls_t& tls = *m_tls;
    // The text is parsed again when the bound key reports a change; otherwise the cached flag is
    // returned, which starts as 0.
    if (tls.cache_images_key.isBound() && tls.cache_images_key.isChanged()) {
        const string_t& value = tls.cache_images_key.value();
        tls.cache_images = string_eq(value, s_true) ? 1 : 0;
    }
    return tls.cache_images != 0;
}

u32 MtpContext::maxTextureSize() {
    mtpcontext_tls_t& tls = *m_tls;
    if (tls.max_texture_size_key.isBound() && tls.max_texture_size_key.isChanged()) {
        const string_t& value = tls.max_texture_size_key.value();
        // Parsing stops at the first non-digit: "4096" gives 4096, and text without leading digits
        // gives 0.
        tls.max_texture_size = u32(std::strtoul(string_cstr(value), nullptr, 10));
    }
    return tls.max_texture_size;
}

} // namespace qm
