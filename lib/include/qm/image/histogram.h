#pragma once
// Histograms of photos: the luminance, red, green and blue counts the photo views draw. The data
// is one block of 1029 floats (tag "hst", zero-filled when made), shared between holders by
// reference count; a histogram_t is a pointer to it, null when empty. A histogram_t belongs to one
// thread at a time; the data block may be shared across threads once built (it is not written
// again while shared).

#include "qm/core/base.h"

namespace qm {

struct imagetls_t;
struct pixels_t;

// Offsets of the four channels in the data: each channel is its largest count followed by the
// counts of values 0 to 255. The last float is the clipped max value: the eighth largest count
// among the red, green and blue bins 1 to 254 (bins 0 and 255 hold clipped shadows and
// highlights and never count).
enum : u32 {
    HISTOGRAM_Luminance = 0,
    HISTOGRAM_Red = 257,
    HISTOGRAM_Green = 514,
    HISTOGRAM_Blue = 771,
    HISTOGRAM_ClippedMax = 1028,
    HISTOGRAM_ChannelSize = 257,
    HISTOGRAM_NumValues = 1029,
};

struct histogramdata_t {
    f32 values[HISTOGRAM_NumValues];
};

struct histogram_t {
    histogramdata_t* data = nullptr;
};

// ---- life cycle ----

// Empty (no data).
void histogram_init(histogram_t& obj);
// Drops this holder's reference on the data and empties the histogram.
void histogram_release(histogram_t& obj);
// Shares other's data: takes the reference first, then drops its own (so copying a histogram onto
// itself keeps its data).
void histogram_copy(histogram_t& obj, const histogram_t& other);

// ---- queries ----

inline bool histogram_is_valid(const histogram_t& obj) {
    return obj.data != nullptr;
}
// The data; an empty histogram is reported through the assertion handler and gives null.
const histogramdata_t* histogram_get(const histogram_t& obj);

// ---- building ----

// Gives the data for writing, making a zeroed block first when the histogram is empty. False when
// that block cannot be allocated. Ends with histogram_unlock.
bool histogram_lock(histogram_t& obj, histogramdata_t** out);
void histogram_unlock(histogram_t& obj);
// Drops the current data, then builds the histogram of the pixels on the calling thread's image
// context.
bool histogram_compute(histogram_t& obj, const pixels_t& pixels);
// Counts the pixels (RGB_888, RGBA_8888 with alpha ignored, or L_8, which fills all four channels
// alike) into the histogram: luminance (2 × red + 4 × green + blue) >> 3, then each channel's
// largest count and the clipped max value. A reused block is cleared first. Other pixel formats,
// or pixels without bytes, give false and leave the data as it was (a new block stays zero).
bool histogram_build(imagetls_t* state, const pixels_t& pixels, histogram_t& obj);

} // namespace qm
