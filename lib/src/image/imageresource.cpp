// Image and histogram handles over slots 1 and 3 of the shared resources, and the two operations
// that tie an image to its file: decode only when the file changed, save while keeping the pixels.
#include "qm/image/imageresource.h"

#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"

#include <type_traits>

namespace qm {

namespace {

constexpr u32 RESOURCE_TAG = make_tag("res");

// The block behind an image in slot 1: the image and, when it was decoded from a file or saved
// to one, the state of that file.
struct imagedatum_t {
    image_t image; // first: a handle's ptr points here
    // While false, file holds no meaningful state and matches_file refuses the image, so the next
    // load decodes.
    bool stamped = false;
    filestamp_t file;

    imagedatum_t() { image_init(image); }
    ~imagedatum_t() { image_term(image); }
    imagedatum_t(const imagedatum_t&) = delete;
    imagedatum_t& operator=(const imagedatum_t&) = delete;
};

// The block behind a histogram in slot 3.
struct histogramdatum_t {
    histogram_t histogram; // first: a handle's ptr points here

    histogramdatum_t() { histogram_init(histogram); }
    ~histogramdatum_t() { histogram_release(histogram); }
    histogramdatum_t(const histogramdatum_t&) = delete;
    histogramdatum_t& operator=(const histogramdatum_t&) = delete;
};

// Standard layout is what lets a pointer to the datum and a pointer to its first field be cast
// into each other, as datum_of and value_of do. The value has to stay the first field for that.
static_assert(std::is_standard_layout_v<imagedatum_t>, "the image is the datum's first field");
static_assert(std::is_standard_layout_v<histogramdatum_t>, "the histogram is the datum's first field");

// The slot's release function: drops the datum's block (whose own release ends its content).
void release_datum(void* data, void*) {
    memory_free(data);
}

// What differs between the two kinds of handle.
template <typename Handle> struct kind_t;

template <> struct kind_t<imageresource_t> {
    using Value = image_t;
    using Datum = imagedatum_t;
    static constexpr u32 slot = IMAGERESOURCE_Slot;
};

template <> struct kind_t<histogramresource_t> {
    using Value = histogram_t;
    using Datum = histogramdatum_t;
    static constexpr u32 slot = HISTOGRAMRESOURCE_Slot;
};

// Valid only for a value that sits inside a datum, as those from handle_lock do; a free-standing
// image or histogram has no datum around it.
template <typename Handle> typename kind_t<Handle>::Datum* datum_of(typename kind_t<Handle>::Value* value) {
    return reinterpret_cast<typename kind_t<Handle>::Datum*>(value);
}

template <typename Handle> typename kind_t<Handle>::Value* value_of(void* data) {
    return reinterpret_cast<typename kind_t<Handle>::Value*>(data);
}

template <typename Handle> void handle_init(Handle& obj) {
    resource_init(obj.resource);
    obj.ptr = nullptr;
    obj.stamp = 0;
    obj.version.renew();
    obj.is_locked = false;
}

// Takes read access on a handle that holds nothing and keeps it until handle_release. The size the
// slot reports is the stamp that handle_unlock stored there, not a byte count.
template <typename Handle> bool handle_read(Handle& obj) {
    QM_ASSERT(obj.ptr == nullptr);
    if (obj.ptr) return false;
    void* data = nullptr;
    u64 size = 0;
    Version version;
    if (!resource_acquire(obj.resource, kind_t<Handle>::slot, &data, &size, &version)) return false;
    // The slot is empty but access was granted, so it has to be given back before reporting
    // failure.
    if (!data) {
        resource_release(obj.resource, kind_t<Handle>::slot);
        return false;
    }
    obj.ptr = value_of<Handle>(data);
    obj.stamp = size;
    obj.version = version;
    obj.is_locked = false;
    return true;
}

// Ends read access only. A locked handle is refused, since its write cycle must end through
// handle_unlock.
template <typename Handle> void handle_release(Handle& obj) {
    QM_ASSERT(obj.ptr != nullptr);
    if (!obj.ptr) return;
    QM_ASSERT(obj.is_locked == false);
    if (obj.is_locked) return;
    resource_release(obj.resource, kind_t<Handle>::slot);
    obj.ptr = nullptr;
    obj.stamp = 0;
    obj.version.renew();
}

// Ends the write cycle. With the locked value: stores it and reads the slot again. With null (or
// another value): frees the locked datum and leaves the slot empty.
template <typename Handle>
bool handle_unlock(Handle& obj, typename kind_t<Handle>::Value* value, u64 stamp, const Version& version) {
    QM_ASSERT(obj.ptr != nullptr);
    if (!obj.ptr) return false;
    QM_ASSERT(obj.is_locked);
    if (!obj.is_locked) return false;
    QM_ASSERT_AS(value == nullptr || value == obj.ptr, "ptr == nullptr || ptr == obj.ptr");
    // Taken now because obj.ptr is cleared before the datum is stored or freed.
    typename kind_t<Handle>::Datum* datum = datum_of<Handle>(obj.ptr);
    const bool keep = value != nullptr && value == obj.ptr;
    // Cleared before handle_read below, which refuses a handle that still has a ptr.
    obj.ptr = nullptr;
    obj.is_locked = false;
    if (!keep) {
        // The slot is emptied before the datum is freed, so the slot never refers to freed memory.
        resource_unlock(obj.resource, kind_t<Handle>::slot, nullptr, 0, version, release_datum, nullptr);
        memory_free(datum);
        obj.stamp = 0;
        // Renewed only after the slot was given its version: handle_close passes obj.version
        // itself as the version argument.
        obj.version.renew();
        // False means that the handle holds no value afterwards, which is also the result of a
        // deliberate discard.
        return false;
    }
    resource_unlock(obj.resource, kind_t<Handle>::slot, datum, stamp, version, release_datum, nullptr);
    // Write access is exchanged for read access here, so ptr, stamp and version are fetched from
    // the slot again.
    return handle_read(obj);
}

template <typename Handle>
bool handle_lock(Handle& obj, typename kind_t<Handle>::Value** value, u64* stamp, Version* version) {
    QM_ASSERT(obj.ptr == nullptr);
    // The handle's own read access would keep the writer waiting forever.
    if (obj.ptr) return false;
    void* data = nullptr;
    u64 size = 0;
    Version current;
    if (!resource_lock(obj.resource, kind_t<Handle>::slot, &data, &size, &current)) return false;
    // An empty slot gets a newly constructed datum, which belongs to this handle alone until
    // handle_unlock stores it. A filled slot hands out its present value for changing in place.
    if (!data) {
        data = memory_new<typename kind_t<Handle>::Datum>(RESOURCE_TAG, 0);
        size = 0;
        if (!data) {
            // Write access is already held, so it must be ended even though there is nothing to
            // store.
            resource_unlock(obj.resource, kind_t<Handle>::slot, nullptr, 0, current, nullptr, nullptr);
            return false;
        }
    }
    obj.ptr = value_of<Handle>(data);
    obj.is_locked = true;
    obj.stamp = size;
    obj.version = current;
    if (value) *value = obj.ptr;
    if (stamp) *stamp = size;
    if (version) *version = current;
    return true;
}

// Brings a handle from any state back to holding nothing. A value still locked is discarded, not
// stored; handle_unlock then leaves ptr null, so the release below is skipped.
template <typename Handle> void handle_close(Handle& obj) {
    if (obj.ptr && obj.is_locked) {
        QM_ASSERT_FAIL("obj.is_locked == false");
        handle_unlock(obj, nullptr, 0, obj.version);
    }
    if (obj.ptr) handle_release(obj);
    resource_close(obj.resource);
    obj.ptr = nullptr;
    obj.stamp = 0;
    obj.version.renew();
}

// Gives 0 when the handle holds no value, so a pin can only be taken during a read or a write.
template <typename Handle> u64 handle_pin(Handle& obj) {
    return obj.ptr ? resource_pin(obj.resource) : 0;
}

// Whatever the handle held is given up first, even if the pin then cannot be opened.
template <typename Handle> bool handle_acquire(Handle& obj, u64 pin) {
    handle_close(obj);
    if (!resource_open_pinned(obj.resource, pin)) return false;
    return handle_read(obj);
}

// Ends the write of an image: the datum remembers the state of the file the image now matches
// (none when file is null).
bool unlock_image(imageresource_t& obj, image_t* image, u64 stamp, const Version& version,
                  const filestamp_t* file) {
    // Only the handle's own image is known to lie inside a datum. Any other pointer is left
    // untouched and makes handle_unlock discard the locked one.
    if (image && image == obj.ptr) {
        imagedatum_t* datum = datum_of<imageresource_t>(image);
        const filestamp_t copy = file ? *file : filestamp_t{};
        // Written while the lock is still held, because readers may look at these fields as soon
        // as it ends.
        datum->stamped = file != nullptr;
        datum->file = copy;
    }
    return handle_unlock(obj, image, stamp, version);
}

// Size and time must both agree: a file rewritten with the same 1000 bytes of length but a new
// time is decoded again. The image must lie inside a datum, and the caller must hold read or write
// access to it.
bool matches_file(const image_t* image, const filestamp_t& now) {
    const imagedatum_t* datum = reinterpret_cast<const imagedatum_t*>(image);
    return datum->stamped && datum->file.size == now.size && datum->file.mtime_ns == now.mtime_ns &&
           image_is_valid(*image);
}

} // namespace

// ---- image handles ----

void imageresource_init(imageresource_t& obj) {
    handle_init(obj);
}

void imageresource_term(imageresource_t& obj) {
    handle_close(obj);
    resource_term(obj.resource);
}

void imageresource_close(imageresource_t& obj) {
    handle_close(obj);
}

image_t* imageresource_get(const imageresource_t& obj) {
    QM_ASSERT(imageresource_is_valid(obj));
    return obj.ptr;
}

u64 imageresource_pin(imageresource_t& obj) {
    return handle_pin(obj);
}

bool imageresource_read(imageresource_t& obj) {
    return handle_read(obj);
}

void imageresource_release(imageresource_t& obj) {
    handle_release(obj);
}

bool imageresource_acquire(imageresource_t& obj, u64 pin) {
    return handle_acquire(obj, pin);
}

bool imageresource_lock(imageresource_t& obj, image_t** image, u64* stamp, Version* version) {
    return handle_lock(obj, image, stamp, version);
}

// Passing no file state marks the image as not matching its file, so a later imageresource_load of
// that name decodes the file over it.
bool imageresource_unlock(imageresource_t& obj, image_t* image, u64 stamp, const Version& version) {
    return unlock_image(obj, image, stamp, version, nullptr);
}

// On success the handle is left with read access to the image, which the caller must release or
// close. The slot is checked twice, first under read access and then under the write lock, so that
// an unchanged file costs no lock and no decode.
bool imageresource_load(imageresource_t& obj, const string_t& path) {
    imageresource_close(obj);
    if (string_is_empty(path) || !resource_open_named(obj.resource, path)) return false;
    const char* cpath = string_cstr(path);
    filestamp_t now;

    // An image decoded from the file as it is now is used as it is.
    if (imageresource_read(obj)) {
        // Without a file the load fails, though the image in the slot is left as it is for other
        // handles.
        if (!filestamp_query(cpath, now)) {
            imageresource_release(obj);
            return false;
        }
        if (matches_file(obj.ptr, now)) return true;
        // Read access must go before the lock, as handle_lock refuses a handle that has a ptr.
        imageresource_release(obj);
    }

    image_t* image = nullptr;
    u64 stamp = 0;
    Version version;
    if (!imageresource_lock(obj, &image, &stamp, &version)) return false;
    // Another thread may have decoded the current file meanwhile.
    bool exists = true;
    // A new datum is not stamped, so the query is skipped and exists stays true; whether the file
    // is there then shows when it is loaded.
    if (datum_of<imageresource_t>(image)->stamped) {
        exists = filestamp_query(cpath, now);
        if (exists && matches_file(image, now)) {
            // The matching state is passed back in because unlocking without one would clear
            // stamped and force another decode. Stamp and version also go back as the lock gave
            // them.
            const filestamp_t kept = datum_of<imageresource_t>(image)->file;
            return unlock_image(obj, image, stamp, version, &kept);
        }
    }

    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    bool ok = false;
    if (exists) {
        // The state is that of the bytes read, taken before they were: a change in between is
        // seen by the next load.
        FileresourceScope file;
        if (fileresource_load(file, path) && (fileresource_stamp(file, now) || filestamp_query(cpath, now))) {
            // Stamp and version are taken from the file only after a successful decode, so they
            // describe the pixels being stored.
            ok = image_load(*image, filebuffer_buffer(*fileresource_data(file)));
            if (ok) {
                stamp = u64(fileresource_timestamp(file));
                version = fileresource_version(file);
            }
        }
    }
    // A missing file, a failed read and a failed decode all end here. The slot is emptied,
    // including an older image that was in it, and gets a new version.
    if (!ok) {
        version.renew();
        imageresource_unlock(obj, nullptr, 0, version);
        return false;
    }
    // The info refers to the locked image, so it is used up before the unlock.
    const pixelinfo_t& info = image_pixelinfo(*image);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "decoded %ux%u %s in %.2f ms: %s", info.width,
               info.height, string_cstr(ImageFormat_to_string(image_format(*image))),
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)), cpath);
    return unlock_image(obj, image, stamp, version, &now);
}

// The pixels go into the slot first and to the file second. A failed encode or write still keeps
// them, so true means that the handle now reads the image, not that the file was written.
bool imageresource_save(imageresource_t& obj, const string_t& path, u32 flags, ImageFormat format,
                        const pixels_t& pixels) {
    imageresource_close(obj);
    if (string_is_empty(path) || !resource_open_named(obj.resource, path)) return false;
    image_t* image = nullptr;
    u64 stamp = 0;
    Version version;
    if (!imageresource_lock(obj, &image, &stamp, &version)) return false;
    // If the pixels cannot be taken over, the slot ends up empty, even if it held an image before.
    if (!image_set(*image, format, pixels)) {
        version.renew();
        imageresource_unlock(obj, nullptr, 0, version);
        return false;
    }

    // These values stand when no file gets written: the new pixels need a version of their own,
    // and the one from the lock belongs to the former content.
    stamp = 0;
    version.renew();
    filestamp_t now;
    bool stamped = false;
    buffer_t bytes;
    buffer_init(bytes);
    if (image_encode(*image, bytes)) {
        FileresourceScope file;
        if (fileresource_save(file, path, flags, bytes)) {
            stamp = u64(fileresource_timestamp(file));
            version = fileresource_version(file);
            // With the state of the written file, the next load finds a match and uses these
            // pixels without decoding. Without it the image is stored unstamped and that load
            // reads the file.
            stamped = fileresource_stamp(file, now);
        }
    }
    buffer_term(bytes);
    return unlock_image(obj, image, stamp, version, stamped ? &now : nullptr);
}

// ---- histogram handles ----

void histogramresource_init(histogramresource_t& obj) {
    handle_init(obj);
}

// Closing comes first, so that access still held is given back before the resource itself ends.
void histogramresource_term(histogramresource_t& obj) {
    handle_close(obj);
    resource_term(obj.resource);
}

void histogramresource_close(histogramresource_t& obj) {
    handle_close(obj);
}

histogram_t* histogramresource_get(const histogramresource_t& obj) {
    QM_ASSERT(histogramresource_is_valid(obj));
    return obj.ptr;
}

u64 histogramresource_pin(histogramresource_t& obj) {
    return handle_pin(obj);
}

bool histogramresource_read(histogramresource_t& obj) {
    return handle_read(obj);
}

void histogramresource_release(histogramresource_t& obj) {
    handle_release(obj);
}

bool histogramresource_acquire(histogramresource_t& obj, u64 pin) {
    return handle_acquire(obj, pin);
}

bool histogramresource_lock(histogramresource_t& obj, histogram_t** histogram, u64* stamp, Version* version) {
    return handle_lock(obj, histogram, stamp, version);
}

// Histograms carry no file state, so this goes straight to handle_unlock. Passing the locked
// histogram stores it and leaves the handle reading; null frees it and empties the slot.
bool histogramresource_unlock(histogramresource_t& obj, histogram_t* histogram, u64 stamp,
                              const Version& version) {
    return handle_unlock(obj, histogram, stamp, version);
}

} // namespace qm
