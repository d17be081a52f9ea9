#pragma once
// The drawing vocabulary the content producers share on top of the vector renderer: rectangle forms
// of its path, scissor and text calls (a Rect2 is left, top, right, bottom), the image paint that
// shows a texture's region in any of the eight orientations, and ready-made drawings (a texture in
// a rectangle, a grid, a checkerboard, the RGB histogram, a status label).
// - Everything draws into the renderer context given, inside a canvas frame (between nvgBeginFrame
//   and nvgEndFrame), on the GUI thread; nothing keeps state between calls except the photo
//   histogram images (kept in the photo) and the GPU context's offscreen renderer context.
// - Colours are red, green, blue, alpha as floats 0 to 1.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/colour.h"
#include "qm/image/geometry.h"
#include "qm/vg/vg.h"

#include <vector>

namespace qm {

struct gpu_t;
struct gputexture_t;
struct gpuphoto_t;
struct histogram_t;
class UIState;

// ---- rectangle forms ----

NVGcolor nvg_colour(const colour_t& colour);
void nvg_rect(NVGcontext* vg, const Rect2& r);
void nvg_rounded_rect(NVGcontext* vg, const Rect2& r, f32 radius);
// Radii in the renderer's order: top left, top right, bottom right, bottom left.
void nvg_rounded_rect_varying(NVGcontext* vg, const Rect2& r, f32 top_left, f32 top_right, f32 bottom_right,
                              f32 bottom_left);
void nvg_scissor(NVGcontext* vg, const Rect2& r);
// The bounds of the text drawn at the point with the current font state.
Rect2 nvg_text_bounds(NVGcontext* vg, const Vec2& point, const string_t& text);
// Text of several rows with the current font state (left aligned; rows broken at the width and at
// line breaks), each row a line height plus a third of it below the previous one: the font's own
// line height is its size, so rows at that step touch. The bounds (left, top, right, bottom) of the
// text with its first row at (0, 0), and the rows drawn there.
void nvg_text_rows_bounds(NVGcontext* vg, f32 breakWidth, const char* start, const char* end, f32* bounds);
void nvg_text_rows(NVGcontext* vg, f32 breakWidth, const char* start, const char* end);
// The same rows laid out once, to be drawn again while the text and the font state stay the same: each
// row's bytes (offsets into the text) and top, and the bounds nvg_text_rows_bounds gives.
struct nvgtextrow_t {
    u32 start = 0;
    u32 end = 0;
    f32 y = 0.0f;
};
struct nvgtextrows_t {
    f32 bounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<nvgtextrow_t> rows;
};
void nvg_text_rows_layout(NVGcontext* vg, f32 breakWidth, const char* start, const char* end,
                          nvgtextrows_t& out);
// Draws the laid-out rows of the text they were laid out from, as nvg_text_rows draws it.
void nvg_text_rows_draw(NVGcontext* vg, const char* text, const nvgtextrows_t& rows);

// ---- image paints ----

// Where an image paint puts the texture: origin, extent of one whole texture and angle (radians).
struct gpupattern_t {
    f32 origin_x = 0.0f;
    f32 origin_y = 0.0f;
    f32 extent_x = 0.0f;
    f32 extent_y = 0.0f;
    f32 angle = 0.0f;
};

// The paint geometry that shows the uv region of a texture (uv inside the unit square) in the
// destination under the orientation. Codes 0 to 3 show the part of the image as displayed; the
// mirrored codes 4 to 7 always map the whole texture. Codes above 7 draw as code 0.
gpupattern_t gpunanovg_pattern_geometry(const Rect2& uv, const Rect2& dst, Orientation orientation);
// Checks gpunanovg_pattern_geometry against fixed cases of a 200 × 100 destination; false (and
// the assertion "ok") on a mismatch. gpunanovg_image_pattern runs it on its first call.
bool gpunanovg_check_pattern_geometry();
// The image paint of a loaded texture (checked) for the uv region, destination and orientation,
// alpha 1. A uv region outside the unit square is reported and the paint still made.
NVGpaint gpunanovg_image_pattern(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv,
                                 const Rect2& dst, Orientation orientation);

// ---- drawings ----

// Fills the destination with the texture's uv region; alpha below 1 makes it translucent (above 1
// counts as 1).
void gpunanovg_draw_texture(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                            Orientation orientation, f32 alpha);
// The rectangle's border and the inner lines of rows × columns cells (steps rounded to whole
// pixels, halves away from zero), stroked 2 pixels wide.
void gpunanovg_draw_grid(NVGcontext* vg, const Rect2& r, s32 rows, s32 columns, const colour_t& colour);
// Greys 0.3 and 0.5 in 20-pixel squares from the top-left corner (0.5 there), clipped to the
// rectangle.
void gpunanovg_draw_checkerboard(NVGcontext* vg, const Rect2& r);
// The red, green and blue curves (not luminance) from the bottom edge, scaled so the histogram's
// maximum reaches the top; the curves add up where they overlap. A maximum of 0 draws them flat.
void gpunanovg_draw_histogram(NVGcontext* vg, const histogram_t& histogram, const Rect2& r);
// The same drawing as gpunanovg_draw_histogram of the photo's histogram, made once into one of the
// photo's histogram images (gputexture.h) and shown from it as one textured rectangle while the
// histogram, the rectangle's size, the device pixel ratio and the rectangle's position within a
// device pixel stay the same: the curves are drawn by the GPU context's offscreen renderer context
// into an offscreen framebuffer of the current OpenGL context and read back. Draws directly when no
// image can be made (no offscreen context or framebuffer, both images drawn in the running frame).
// Nothing is drawn while the photo holds no histogram. Inside a canvas frame of the GPU context.
void gpunanovg_draw_photo_histogram(NVGcontext* vg, gpu_t& gpu, gpuphoto_t& photo, const Rect2& r);
// Deletes the GPU context's offscreen renderer context (a context of the share group current).
void gpunanovg_end_offscreen(gpu_t& gpu);
// A caption in a dark box with a status dot at (x, y): 0 red, 1 yellow, 2 green, blinking with the
// frame's pulse; any other status grey. The text uses the GPU context's "sans" font (nothing shows
// without it).
void gpunanovg_draw_label(NVGcontext* vg, const gpu_t& gpu, const UIState& uistate, const string_t& text,
                          s32 status, f32 x, f32 y);
// Fills the destination with the texture's uv region as a live view frame shows over a photo: a
// brightness other than 100 (percent) scales its colour, a transparency other than 100 (percent)
// is its alpha.
void gpunanovg_draw_liveview(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                             Orientation orientation, s32 brightness, s32 transparency);

} // namespace qm
