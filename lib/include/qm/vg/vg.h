#pragma once
// The vector renderer: an immediate-mode 2D drawing library with which every canvas draws photos,
// rectangles, rounded boxes, grids, histogram curves and text. One context record (NVGcontext,
// made by a back end's creation function through nvgCreateInternal) holds the render-state stack,
// the current path and its cache; values (colours, paints) are passed by value. Drawing happens
// between nvgBeginFrame and nvgEndFrame: state changes, nvgBeginPath, path commands, then nvgFill
// and/or nvgStroke, usually bracketed by nvgSave/nvgRestore. Not thread-safe: the GUI thread only.
// The renderer knows nothing of the graphics API; it hands vertex lists to the back end's table
// (NVGparams, vgbackend.h).

#include "qm/core/base.h"

namespace qm {

struct NVGcontext;

// A colour of four floats 0..1, not premultiplied.
struct NVGcolor {
    f32 r, g, b, a;
};

// A paint: for non-image paints a box gradient the back end evaluates (a solid colour is radius 0,
// feather 1 and equal colours); for image paints `extent` is one repetition of the image.
struct NVGpaint {
    f32 xform[6]; // paint space to canvas
    f32 extent[2];
    f32 radius;
    f32 feather;
    NVGcolor innerColor;
    NVGcolor outerColor;
    s32 image;     // the back end's image id; 0 = none
    f32 pulse;     // mix factor of the highlight effect
    s32 highlight; // non-zero switches the highlight effect on
};

enum NVGblendFactor : s32 {
    NVG_ZERO = 1,
    NVG_ONE = 2,
    NVG_SRC_COLOR = 4,
    NVG_ONE_MINUS_SRC_COLOR = 8,
    NVG_DST_COLOR = 16,
    NVG_ONE_MINUS_DST_COLOR = 32,
    NVG_SRC_ALPHA = 64,
    NVG_ONE_MINUS_SRC_ALPHA = 128,
    NVG_DST_ALPHA = 256,
    NVG_ONE_MINUS_DST_ALPHA = 512,
    NVG_SRC_ALPHA_SATURATE = 1024,
};

struct NVGcompositeOperationState {
    s32 srcRGB, dstRGB, srcAlpha, dstAlpha;
};

enum NVGlineCap : s32 {
    NVG_BUTT = 0,
    NVG_ROUND = 1,
    NVG_SQUARE = 2,
    NVG_BEVEL = 3,
    NVG_MITER = 4,
};

// Text alignment: one horizontal and one vertical flag.
enum NVGalign : s32 {
    NVG_ALIGN_LEFT = 1,
    NVG_ALIGN_CENTER = 2,
    NVG_ALIGN_RIGHT = 4,
    NVG_ALIGN_TOP = 8,
    NVG_ALIGN_MIDDLE = 16,
    NVG_ALIGN_BOTTOM = 32,
    NVG_ALIGN_BASELINE = 64,
};

// Image flags (bits); what each does is the back end's business.
enum NVGimageFlags : s32 {
    NVG_IMAGE_GENERATE_MIPMAPS = 1,
    NVG_IMAGE_REPEATX = 2,
    NVG_IMAGE_REPEATY = 4,
    NVG_IMAGE_FLIPY = 8,
    NVG_IMAGE_PREMULTIPLIED = 16,
    NVG_IMAGE_NEAREST = 32,
    NVG_IMAGE_NODELETE = 65536,
};

// ---- frames ----

// Starts a frame of width × height logical pixels at the given device pixel ratio (> 0): one reset
// state, tolerances and fringe width derived from the ratio, the back end's viewport set, the frame
// statistics cleared.
void nvgBeginFrame(NVGcontext* ctx, f32 windowWidth, f32 windowHeight, f32 devicePixelRatio);
// Hands the frame's calls to the back end (renderFlush), then keeps the glyph atlas the frame ended
// with as the first font image (vgtext.h).
void nvgEndFrame(NVGcontext* ctx);

// ---- render state ----

// Pushes a copy of the current state; ignored when 32 states are in use already.
void nvgSave(NVGcontext* ctx);
// Drops the current state; the first state is never dropped.
void nvgRestore(NVGcontext* ctx);
// Sets the current state to its reset values.
void nvgReset(NVGcontext* ctx);
void nvgStrokeWidth(NVGcontext* ctx, f32 width);
void nvgPulse(NVGcontext* ctx, f32 pulse);
void nvgHighlight(NVGcontext* ctx, s32 on);
// Moves the origin: the translation applies before the current transform.
void nvgTranslate(NVGcontext* ctx, f32 x, f32 y);
void nvgStrokeColor(NVGcontext* ctx, NVGcolor color);
void nvgFillColor(NVGcontext* ctx, NVGcolor color);
// The paint as given (its transform then followed by the current transform). Its pulse and
// highlight are replaced by the state's when it is drawn.
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint);
// Clips drawing to the rectangle (in the current transform's space); negative sizes count as 0.
void nvgScissor(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h);
// Blend factors (NVGblendFactor) for colour and alpha alike.
void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, s32 sfactor, s32 dfactor);
void nvgFontSize(NVGcontext* ctx, f32 size);
// NVGalign flags.
void nvgTextAlign(NVGcontext* ctx, s32 align);
void nvgFontFaceId(NVGcontext* ctx, s32 font);

// ---- values and transforms ----
// Transforms are 2×3 affine matrices (a, b, c, d, e, f): (x, y) → (a·x + c·y + e, b·x + d·y + f).

NVGcolor nvgRGBf(f32 r, f32 g, f32 b);
NVGcolor nvgRGBAf(f32 r, f32 g, f32 b, f32 a);
// An image paint: one repetition of the image is ex × ey at (ox, oy), rotated by angle (radians),
// tinted white at the given alpha.
NVGpaint nvgImagePattern(NVGcontext* ctx, f32 ox, f32 oy, f32 ex, f32 ey, f32 angle, s32 image, f32 alpha);
void nvgTransformTranslate(f32* dst, f32 tx, f32 ty);
void nvgTransformScale(f32* dst, f32 sx, f32 sy);
// t = t followed by s.
void nvgTransformMultiply(f32* t, const f32* s);
// 1 and the inverse; 0 and the identity when the transform is singular (determinant within 1e-6).
s32 nvgTransformInverse(f32* inv, const f32* t);
f32 nvgDegToRad(f32 deg);

// ---- images (ids are the back end's; 0 is never a valid image) ----

// An RGBA image from width × height × 4 bytes (rows top first) or undefined pixels for null data;
// 0 on failure.
s32 nvgCreateImageRGBA(NVGcontext* ctx, s32 w, s32 h, s32 imageFlags, const u8* data);
// Replaces the whole image's pixels; an unknown id changes nothing.
void nvgUpdateImage(NVGcontext* ctx, s32 image, const u8* data);
void nvgDeleteImage(NVGcontext* ctx, s32 image);

// ---- paths (coordinates in the current transform's space) ----

// Starts a new path, dropping the current one.
void nvgBeginPath(NVGcontext* ctx);
void nvgMoveTo(NVGcontext* ctx, f32 x, f32 y);
void nvgLineTo(NVGcontext* ctx, f32 x, f32 y);
void nvgClosePath(NVGcontext* ctx);
void nvgRect(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h);
void nvgRoundedRect(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h, f32 r);
// Radii are clamped to half of each side; a negative width or height mirrors the corners.
void nvgRoundedRectVarying(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h, f32 radTopLeft, f32 radTopRight,
                           f32 radBottomRight, f32 radBottomLeft);

// ---- drawing ----

// Fills the current path with the fill paint (non-zero winding, anti-aliased edges when the back end
// draws them).
void nvgFill(NVGcontext* ctx);
// Strokes the current path with the stroke paint and width (butt caps, miter joins).
void nvgStroke(NVGcontext* ctx);

} // namespace qm

// Fonts and text.
#include "qm/vg/vgtext.h"
