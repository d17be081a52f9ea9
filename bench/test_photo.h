#pragma once
// Shared by the image benchmarks: make_test_photo, a camera-like RGBA photo (gradients, hard edges
// and noise) for them to work on.

#include "qm/image/pixels.h"

#include <random>

namespace qm::bench {

// Allocates pixels as a width × height RGBA_8888 photo and fills it from a noise generator started
// at seed; opaque gives every pixel alpha 255, otherwise the alpha varies (255 on the edges).
// False when the pixels could not be allocated.
inline bool make_test_photo(pixels_t& pixels, u32 width, u32 height, unsigned seed, bool opaque = true) {
    pixels_init(pixels);
    u64 stride = 0;
    u8* out = nullptr;
    if (!pixels_alloc(pixels, width, height, PIXELFORMAT_RGBA_8888, ORIENTATION_None) ||
        !pixels_lock(pixels, nullptr, &stride, &out)) {
        return false;
    }
    std::mt19937 rng(seed);
    for (u32 y = 0; y < height; y++) {
        u8* row = out + u64(y) * stride;
        for (u32 x = 0; x < width; x++) {
            const unsigned noise = rng();
            const bool edge = ((x / 150) + (y / 110)) % 2 == 0;
            row[x * 4 + 0] = u8((x * 200 / width) + (edge ? 40 : 0) + (noise & 15));
            row[x * 4 + 1] = u8((y * 180 / height) + ((noise >> 4) & 15));
            row[x * 4 + 2] = u8((edge ? 170 : 60) + ((noise >> 8) & 31));
            row[x * 4 + 3] = opaque ? 255 : u8(edge ? 255 : 128 + (noise >> 25));
        }
    }
    pixels_unlock(pixels);
    return true;
}

} // namespace qm::bench
