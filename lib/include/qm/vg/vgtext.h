#pragma once
// Text of the vector renderer: fonts held in memory, drawing and measuring runs of UTF-8 text, the
// font's vertical metrics, line breaking and text boxes. Glyphs come from the context's font stash
// (fontstash.h), are rasterised in device pixels at the size they are shown (the state's font size
// times the transform's scale, at most 4, times the device pixel ratio) and reach the back end as
// textured triangles over the current font image, an alpha texture holding the glyph atlas. The
// atlas grows (up to four font images in a frame) when it fills; nvgEndFrame keeps the last one.
// Positions and sizes are in the caller's units; `end` null means up to the terminating NUL.
// Every operation does nothing (x, 0, 0 rows, zero bounds) when the state's font id is −1, and
// draws and measures nothing for an id that no font has. GUI thread only.

#include "qm/core/base.h"

namespace qm {

struct NVGcontext;

// One row of a line break; the pointers point into the caller's text.
struct NVGtextRow {
    const char* start; // the row's first byte
    const char* end;   // one past its last non-space byte
    const char* next;  // where the next row starts
    f32 width;         // advance width of the row
    f32 minx, maxx;    // extent of its glyphs relative to the row start
};

// Adds a font read from ndata bytes (TrueType, face 0) under a name (63 characters kept); its id
// (0, 1, ...) or −1 (logged) when the bytes cannot be opened. The bytes must stay valid while the
// context lives; with freeData 1 they come from memory_alloc and the renderer frees them (at once
// when they are refused).
s32 nvgCreateFontMem(NVGcontext* ctx, const char* name, u8* data, s32 ndata, s32 freeData);
// The id of the first font of exactly this name; −1 for none or a null name.
s32 nvgFindFont(NVGcontext* ctx, const char* name);

// Draws the run at (x, y) (aligned by the text align) with the fill paint; returns the x where the
// next character would start.
f32 nvgText(NVGcontext* ctx, f32 x, f32 y, const char* string, const char* end);
// The advance width of the run; bounds (null or four floats) receive min x, min y, max x, max y of
// its glyphs, with the line's height as y range.
f32 nvgTextBounds(NVGcontext* ctx, f32 x, f32 y, const char* string, const char* end, f32* bounds);
// Ascender, descender (negative) and line height of the current font at the current size; each
// pointer may be null.
void nvgTextMetrics(NVGcontext* ctx, f32* ascender, f32* descender, f32* lineh);
// Breaks the text into at most maxRows rows no wider than breakRowWidth (a word wider than that is
// broken inside); returns how many rows were filled.
s32 nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, f32 breakRowWidth,
                      NVGtextRow* rows, s32 maxRows);
// Draws the text broken into rows of breakRowWidth, one line height apart, each aligned within the
// width by the horizontal align (nothing without one). Allocates nothing, however long the text.
void nvgTextBox(NVGcontext* ctx, f32 x, f32 y, f32 breakRowWidth, const char* string, const char* end);
// The box nvgTextBox would cover, into bounds (four floats).
void nvgTextBoxBounds(NVGcontext* ctx, f32 x, f32 y, f32 breakRowWidth, const char* string, const char* end,
                      f32* bounds);

} // namespace qm
