#pragma once
// A colour of the options and the views: four floats red, green, blue and alpha, each 0 to 1.
// A plain value; a zero-initialised colour is transparent black. Nothing here fails or logs.

#include "qm/core/base.h"

namespace qm {

struct colour_t {
    f32 red = 0.0f;
    f32 green = 0.0f;
    f32 blue = 0.0f;
    f32 alpha = 0.0f;
};

// All four components 0.
void colour_clear(colour_t& obj);
void colour_init(colour_t& obj, f32 red, f32 green, f32 blue, f32 alpha);
// Nothing to free.
void colour_term(colour_t& obj);

inline f32 colour_red(const colour_t& obj) {
    return obj.red;
}
inline f32 colour_green(const colour_t& obj) {
    return obj.green;
}
inline f32 colour_blue(const colour_t& obj) {
    return obj.blue;
}
inline f32 colour_alpha(const colour_t& obj) {
    return obj.alpha;
}

} // namespace qm
