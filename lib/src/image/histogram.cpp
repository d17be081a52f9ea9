/*
 * Counts how often each value occurs in an image's luminance, red, green and blue, and keeps the
 * counts as floats in a reference-counted block. Copies share that block, and histogram_lock gives
 * a writer one of its own when others hold it too. histogram_compute drops the old block and goes
 * through the thread's image context to histogram_build, which locks, counts and stores.
 */
#include "qm/image/histogram.h"

#include "qm/core/memory.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qm {

namespace {

constexpr u32 HISTOGRAM_TAG = make_tag("hst");

histogramdata_t* data_alloc() {
    void* mem = memory_alloc(sizeof(histogramdata_t), alignof(histogramdata_t), HISTOGRAM_TAG, 0);
    if (!mem) return nullptr;
    std::memset(mem, 0, sizeof(histogramdata_t));
    return static_cast<histogramdata_t*>(mem);
}

// The counts of one build: luminance, red, green, blue.
struct Counts {
    // The order of the first index must match the channels array in histogram_build.
    u64 bins[4][256];
};

template <u32 BytesPerPixel>
void count_colour(const u8* row, u64 stride, u32 width, u32 height, Counts& counts) {
    u64* lum = counts.bins[0];
    u64* red = counts.bins[1];
    u64* green = counts.bins[2];
    u64* blue = counts.bins[3];
    // Rows advance by the stride rather than by width times pixel size, so padding at the row ends
    // is not counted. With four bytes per pixel the fourth is skipped.
    for (u32 y = 0; y < height; y++, row += stride) {
        const u8* p = row;
        for (u32 x = 0; x < width; x++, p += BytesPerPixel) {
            const u32 r = p[0], g = p[1], b = p[2];
            lum[(2 * r + 4 * g + b) >> 3]++;
            red[r]++;
            green[g]++;
            blue[b]++;
        }
    }
}

void count_grey(const u8* row, u64 stride, u32 width, u32 height, Counts& counts) {
    u64* grey = counts.bins[0];
    for (u32 y = 0; y < height; y++, row += stride) {
        for (u32 x = 0; x < width; x++)
            grey[row[x]]++;
    }
    // A grey pixel has equal red, green and blue, so one count serves all four channels.
    for (u32 c = 1; c < 4; c++)
        std::memcpy(counts.bins[c], grey, sizeof(counts.bins[c]));
}

} // namespace

// ---- life cycle ----

void histogram_init(histogram_t& obj) {
    obj.data = nullptr;
}

void histogram_release(histogram_t& obj) {
    memory_free(obj.data);
    obj.data = nullptr;
}

void histogram_copy(histogram_t& obj, const histogram_t& other) {
    histogramdata_t* data = other.data;
    // The reference is added before the old block is let go; in the other order, copying a
    // histogram onto itself could free the block it is about to keep.
    memory_addref(data);
    memory_free(obj.data);
    obj.data = data;
}

// ---- queries ----

const histogramdata_t* histogram_get(const histogram_t& obj) {
    QM_ASSERT(histogram_is_valid(obj));
    return obj.data;
}

// ---- building ----

bool histogram_lock(histogram_t& obj, histogramdata_t** out) {
    if (out) *out = nullptr;
    if (!obj.data) {
        obj.data = data_alloc();
        if (!obj.data) return false;
    } else if (memory_refcount(obj.data) > 1) {
        // Shared with another holder, who must keep what it has: write into a copy of our own.
        histogramdata_t* own = data_alloc();
        // The object is changed only after the allocation has succeeded, so on failure it keeps
        // the shared block.
        if (!own) return false;
        std::memcpy(own, obj.data, sizeof(histogramdata_t));
        memory_free(obj.data);
        obj.data = own;
    }
    if (out) *out = obj.data;
    return true;
}

void histogram_unlock(histogram_t&) {}

bool histogram_compute(histogram_t& obj, const pixels_t& pixels) {
    // Dropping the reference first leaves other holders their data and makes the lock start from a
    // new zeroed block instead of copying old counts.
    histogram_release(obj);
    ImageContext context(true);
    return context.histogram(pixels, obj);
}

bool histogram_build(imagetls_t*, const pixels_t& pixels, histogram_t& obj) {
    const u8* source = pixels_region_ptr(pixels);
    if (!source) return false;
    histogramdata_t* data = nullptr;
    if (!histogram_lock(obj, &data)) return false;
    const PixelFormat format = pixels.info.format;
    if (format != PIXELFORMAT_RGB_888 && format != PIXELFORMAT_RGBA_8888 && format != PIXELFORMAT_L_8) {
        histogram_unlock(obj);
        return false;
    }
    const u32 channels[4] = {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue};
    // The lock may hand back a block with earlier contents, so the channels are cleared before
    // use.
    for (u32 channel : channels)
        std::fill_n(data->values + channel, u32(HISTOGRAM_ChannelSize), 0.0f);
    data->values[HISTOGRAM_ClippedMax] = 0.0f;

    // Counted in integers (a float stops counting at 2^24), stored as floats at the end.
    Counts counts{};
    const u64 stride = pixels_stride(pixels);
    const u32 width = pixels.info.width;
    const u32 height = pixels.info.height;
    if (format == PIXELFORMAT_RGB_888) {
        count_colour<3>(source, stride, width, height, counts);
    } else if (format == PIXELFORMAT_RGBA_8888) {
        count_colour<4>(source, stride, width, height, counts);
    } else {
        count_grey(source, stride, width, height, counts);
    }

    // Slot 0 of a channel holds its largest count and slot 1 + v the count of value v, so value 0
    // is in slot 1.
    for (u32 c = 0; c < 4; c++) {
        f32* channel = data->values + channels[c];
        u64 largest = 0;
        for (u32 v = 0; v < 256; v++) {
            channel[1 + v] = f32(counts.bins[c][v]);
            largest = std::max(largest, counts.bins[c][v]);
        }
        channel[0] = f32(largest);
    }

    // The eighth largest of the red, green and blue counts of values 1 to 254.
    u64 work[3 * 254];
    u32 n = 0;
    for (u32 c = 1; c < 4; c++) {
        for (u32 v = 1; v <= 254; v++)
            work[n++] = counts.bins[c][v];
    }
    // With the greater-than order, index 7 receives the eighth largest of the 762 counts without a
    // full sort. In a grey image each count occurs three times, so this is the third largest grey
    // count.
    std::nth_element(work, work + 7, work + n, std::greater<u64>());
    data->values[HISTOGRAM_ClippedMax] = f32(work[7]);
    histogram_unlock(obj);
    return true;
}

} // namespace qm
