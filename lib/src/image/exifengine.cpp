#include "exifengine.h"

#include "qm/core/log.h"
#include "qm/image/exif.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qm {

namespace {

std::once_flag g_engine_once;
std::mutex g_xmp_lock;
// Reads hold it alone, saves together (exif_engine_read).
std::shared_mutex g_namespace_lock;

// The namespaces the program reads and writes, by the prefix exiv2 names them with.
const struct {
    const char* prefix;
    const char* uri;
} STANDARD_NAMESPACES[] = {
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"exif", "http://ns.adobe.com/exif/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
    {"dc", "http://purl.org/dc/elements/1.1/"},
};

// What exiv2's table of registered namespaces held when the engine started (exiv2's own table of
// known namespaces is apart from it); guarded by g_namespace_lock from then on.
std::set<std::string> g_baseline_namespaces;
// The saves between their read and the end of their write, whose namespaces stay registered.
int g_saves = 0;

// Drops what a file registered in place of a standard namespace: another URI under a standard
// prefix, or a standard URI under another prefix. exiv2's own entries come back into view.
void restore_standard_namespaces() {
    using Exiv2::XmpProperties;
    // Only files register namespaces beyond exiv2's own table; without any nothing can shadow it
    // (the common case, checked without a lookup).
    if (XmpProperties::nsRegistry_.empty()) return;
    for (const auto& standard : STANDARD_NAMESPACES) {
        try {
            for (int round = 0; round < 4; round++) {
                const Exiv2::XmpNsInfo* shadow =
                    XmpProperties::lookupNsRegistry(Exiv2::XmpNsInfo::Prefix(standard.prefix));
                if (!shadow || !shadow->ns_) break;
                XmpProperties::unregisterNs(shadow->ns_);
            }
            if (XmpProperties::nsRegistry_.count(standard.uri) != 0)
                XmpProperties::unregisterNs(standard.uri);
        } catch (const Exiv2::AnyError&) {
        }
    }
}

// With g_namespace_lock held alone: once no save still needs them, every namespace a file
// registered is removed again, so that the table holds what it held at start and one photo's
// namespaces never carry into the next read.
void drop_file_namespaces() {
    using Exiv2::XmpProperties;
    restore_standard_namespaces();
    if (g_saves > 0 || XmpProperties::nsRegistry_.size() <= g_baseline_namespaces.size()) return;
    std::vector<std::string> added;
    for (const auto& entry : XmpProperties::nsRegistry_)
        if (g_baseline_namespaces.count(entry.first) == 0) added.push_back(entry.first);
    for (const std::string& uri : added) {
        try {
            XmpProperties::unregisterNs(uri);
        } catch (const Exiv2::AnyError&) {
        }
    }
}

// With g_namespace_lock held alone: reads the image's metadata, then drops what the read registered
// that no save in flight needs (drop_file_namespaces), whether the read succeeded or threw.
void read_metadata(Exiv2::Image& image) {
    try {
        image.readMetadata();
    } catch (...) {
        drop_file_namespaces();
        throw;
    }
    drop_file_namespaces();
}

// The XMP parser's lock: held around every use of its shared state.
void xmp_lock(void* data, bool lock) {
    auto* mutex = static_cast<std::mutex*>(data);
    if (lock) {
        mutex->lock();
    } else {
        mutex->unlock();
    }
}

// exiv2's messages. Its errors are reported again by the call that fails (as one Error line of
// ours), so they come in as Warnings; its warnings about damaged files as Verbose lines.
void engine_message(int level, const char* text) {
    u64 length = text ? std::strlen(text) : 0;
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        length--;
    u32 ours = LOGLEVEL_Debug;
    if (level >= Exiv2::LogMsg::error) {
        ours = LOGLEVEL_Warning;
    } else if (level == Exiv2::LogMsg::warn) {
        ours = LOGLEVEL_Verbose;
    }
    log_printf(ours, LOGCATEGORY_Image, "exiv2: %.*s", int(length), text ? text : "");
}

void engine_start_once() {
    Exiv2::LogMsg::setHandler(engine_message);
    bool ok = false;
    try {
        ok = Exiv2::XmpParser::initialize(xmp_lock, &g_xmp_lock);
        Exiv2::enableBMFF(true);
        std::unique_lock<std::shared_mutex> lock(g_namespace_lock);
        for (const auto& entry : Exiv2::XmpProperties::nsRegistry_)
            g_baseline_namespaces.insert(entry.first);
    } catch (const Exiv2::AnyError&) {
        ok = false;
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to initialise XMP");
}

} // namespace

void exif_engine_start() {
    std::call_once(g_engine_once, engine_start_once);
}

void exif_engine_read(Exiv2::Image& image) {
    std::unique_lock<std::shared_mutex> lock(g_namespace_lock);
    read_metadata(image);
}

ExifEngineSave::~ExifEngineSave() {
    if (!m_counted) return;
    std::unique_lock<std::shared_mutex> lock(g_namespace_lock);
    g_saves--;
    drop_file_namespaces();
}

void ExifEngineSave::read(Exiv2::Image& image) {
    std::unique_lock<std::shared_mutex> lock(g_namespace_lock);
    if (!m_counted) g_saves++;
    m_counted = true;
    // Counted among the saves in flight: the read keeps the photo's namespaces for the write.
    read_metadata(image);
}

void ExifEngineSave::write(Exiv2::Image& image) {
    std::shared_lock<std::shared_mutex> lock(g_namespace_lock);
    if (ExifMemoryIo* io = dynamic_cast<ExifMemoryIo*>(&image.io())) io->reserve_transfer();
    image.writeMetadata();
}

void exif_engine_report(const std::exception& error) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "exiv2: %s", error.what());
}

Exiv2::Image::AutoPtr exif_engine_open(XmpMemoryIO& io) {
    Exiv2::BasicIo::AutoPtr memory(new ExifMemoryIo(io));
    // Some of exiv2's format checks raise on short or odd bytes instead of saying no: those bytes
    // are of no format it knows, which is no error.
    try {
        return Exiv2::ImageFactory::open(memory);
    } catch (const Exiv2::AnyError&) {
    }
    return Exiv2::Image::AutoPtr();
}

// ---- exiv2's I/O over an XmpMemoryIO ----

namespace {
// Room a save's new file gets beyond the old file's size (besides 1/256 of it) for the metadata it
// adds; a file that outgrows it gets a block of its own size.
constexpr u64 TRANSFER_SLACK_BYTES = 65536;
} // namespace

int ExifMemoryIo::open() {
    m_io.Seek(0, 0);
    m_eof = false;
    m_error = false;
    return 0;
}

int ExifMemoryIo::close() {
    return 0;
}

long ExifMemoryIo::write(const Exiv2::byte* data, long count) {
    if (count <= 0) return 0;
    try {
        m_io.Write(data, u32(count));
    } catch (const std::exception&) {
        m_error = true;
        return 0;
    }
    return count;
}

long ExifMemoryIo::write(Exiv2::BasicIo& src) {
    if (static_cast<BasicIo*>(this) == &src || !src.isopen()) return 0;
    Exiv2::byte chunk[65536];
    long total = 0;
    long got = 0;
    while ((got = src.read(chunk, sizeof(chunk))) > 0) {
        if (write(chunk, got) != got) return 0;
        total += got;
    }
    return total;
}

int ExifMemoryIo::putb(Exiv2::byte data) {
    return write(&data, 1) == 1 ? data : EOF;
}

Exiv2::DataBuf ExifMemoryIo::read(long count) {
    if (count < 0) count = 0;
    const u64 left = u64(m_io.Length()) - m_io.position();
    if (u64(count) > left) count = long(left);
    Exiv2::DataBuf buffer(count);
    const long got = read(buffer.pData_, count);
    buffer.size_ = got;
    return buffer;
}

long ExifMemoryIo::read(Exiv2::byte* out, long count) {
    if (count <= 0) return 0;
    const u32 asked = count > long(UINT32_MAX) ? UINT32_MAX : u32(count);
    const u32 got = m_io.Read(out, asked, false);
    if (got < asked) m_eof = true;
    return long(got);
}

int ExifMemoryIo::getb() {
    Exiv2::byte byte = 0;
    if (m_io.Read(&byte, 1, false) != 1) {
        m_eof = true;
        return EOF;
    }
    return byte;
}

void ExifMemoryIo::reserve_transfer() {
    if (m_io.temp()) return;
    const u64 size = u64(m_io.Length());
    m_io.DeriveTemp()->reserve(size + size / 256 + TRANSFER_SLACK_BYTES);
}

void ExifMemoryIo::transfer(Exiv2::BasicIo& src) {
    if (src.open() != 0) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed, src.path(), "transfer");
    // The save's new bytes go to a temporary that then replaces these bytes whole, as a save of
    // the XMP Toolkit does; the position goes back to the start, as exiv2 expects of a transfer.
    const u64 size = src.size();
    if (size > UINT32_MAX) throw Exiv2::Error(Exiv2::kerMemoryTransferFailed, "file too large");
    XmpMemoryIO* temp = m_io.temp() ? m_io.temp() : m_io.DeriveTemp();
    try {
        if (size != 0) {
            const Exiv2::byte* bytes = src.mmap(false);
            temp->assign(bytes, size);
            src.munmap();
        }
    } catch (...) {
        m_io.DeleteTemp();
        src.close();
        throw;
    }
    m_io.AbsorbTemp();
    m_io.Seek(0, 0);
    m_eof = false;
    src.close();
}

int ExifMemoryIo::seek(long offset, Position from) {
    const s64 size = m_io.Length();
    s64 base = 0;
    if (from == cur) base = s64(m_io.position());
    if (from == end) base = size;
    // Never grows the bytes: a damaged file's offsets would otherwise allocate up to gigabytes.
    if (offset < -base || offset > size - base) {
        m_eof = true;
        return 1;
    }
    m_io.Seek(base + offset, 0);
    m_eof = false;
    return 0;
}

Exiv2::byte* ExifMemoryIo::mmap(bool writable) {
    if (writable) {
        u8* bytes = m_io.writableBytes();
        if (!bytes && m_io.Length() != 0)
            throw Exiv2::Error(Exiv2::kerCallFailed, "memory", "mmap", "no memory");
        return bytes;
    }
    return const_cast<Exiv2::byte*>(m_io.bytes().ptr);
}

int ExifMemoryIo::munmap() {
    return 0;
}

long ExifMemoryIo::tell() const {
    return long(m_io.position());
}

size_t ExifMemoryIo::size() const {
    return size_t(m_io.bytes().num_bytes);
}

bool ExifMemoryIo::isopen() const {
    return true;
}

int ExifMemoryIo::error() const {
    return m_error ? 1 : 0;
}

bool ExifMemoryIo::eof() const {
    return m_eof;
}

std::string ExifMemoryIo::path() const {
    return "memory";
}

} // namespace qm
