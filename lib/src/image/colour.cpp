/*
 * Resets a colour, fills its four float channels, and has nothing to release at termination.
 */
#include "qm/image/colour.h"

namespace qm {

void colour_clear(colour_t& obj) {
    obj = colour_t{};
}

void colour_init(colour_t& obj, f32 red, f32 green, f32 blue, f32 alpha) {
    obj.red = red;
    obj.green = green;
    obj.blue = blue;
    obj.alpha = alpha;
}

void colour_term(colour_t&) {}

} // namespace qm
