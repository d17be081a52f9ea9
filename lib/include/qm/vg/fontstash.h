#pragma once
// The font stash of the vector renderer: TrueType fonts held in memory (opened and rasterised by
// FreeType), a glyph cache per font, a one-channel glyph atlas packed as a skyline, a UTF-8 decoder
// and the positioned, textured quads the text operations draw.
//  - One stash per renderer context, owned by it (fontstash_create / fontstash_delete); every array
//    comes from memory_alloc under the tag "nvg". Each stash owns its own FreeType library handle,
//    so several stashes may live side by side.
//  - The atlas has its origin at the top left (y grows downwards); the dirty rectangle is the part
//    changed since the last fontstash_take_dirty, empty as (width, height, 0, 0).
//  - An operation that needs a font does nothing (returns 0, no glyph, or leaves its outputs
//    untouched) when the state's font id is not the index of a font.
//  - Not thread-safe: the GUI thread only, like the renderer context.

#include "qm/core/base.h"

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace qm {

enum : s32 {
    FONTSTASH_INVALID = -1,
    FONTSTASH_MAX_STATES = 20,
    FONTSTASH_MAX_FALLBACKS = 20,
    FONTSTASH_LUT_SIZE = 256,
    FONTSTASH_NAME_SIZE = 64, // names keep 63 characters
    FONTSTASH_MAX_BLUR = 20,
};

// Whether a glyph lookup must have the glyph's pixels in the atlas.
enum FontstashBitmap : s32 {
    FONTSTASH_GLYPH_BITMAP_OPTIONAL = 1, // measuring: the glyph's box and advance only
    FONTSTASH_GLYPH_BITMAP_REQUIRED = 2, // drawing: rasterised into the atlas
};

// The decoder's states: a character completes in ACCEPT; REJECT never leaves.
enum FontstashUtf8 : u32 {
    FONTSTASH_UTF8_ACCEPT = 0,
    FONTSTASH_UTF8_REJECT = 1,
};

// One glyph of one font at one size. x0..y1 is its rectangle in the atlas including 2 pixels of
// padding on every side; x0 and y0 are −1 while it has only been measured.
struct fontstash_glyph_t {
    u32 codepoint;
    s32 index; // the glyph's index in the font; 0 is the font's missing-glyph shape
    s32 next;  // next record of the same hash chain, −1 ends it
    s16 size;  // pixel size × 10
    s16 blur;
    s16 x0, y0, x1, y1;
    s16 xadv;       // advance × 10, in pixels
    s16 xoff, yoff; // from the pen position to the rectangle's top-left corner
};

struct fontstash_font_t {
    FT_FaceRec_* face;
    char name[FONTSTASH_NAME_SIZE];
    u8* data;
    s32 dataSize;
    u8 freeData;
    // Fractions of the font's height; multiplied by the pixel size they give pixels.
    f32 ascender;
    f32 descender;
    f32 lineh;
    fontstash_glyph_t* glyphs;
    s32 cglyphs;
    s32 nglyphs;
    s32 lut[FONTSTASH_LUT_SIZE]; // first glyph record of each hash chain, −1 empty
    s32 fallbacks[FONTSTASH_MAX_FALLBACKS];
    s32 nfallbacks;
};

// A skyline node: the span x .. x + width is used up to height y.
struct fontstash_node_t {
    s16 x, y, width;
};

struct fontstash_atlas_t {
    s32 width, height;
    fontstash_node_t* nodes; // left to right, covering the atlas width
    s32 nnodes;
    s32 cnodes;
};

// The text state: every text operation of the renderer overwrites size, spacing, blur, align and
// font before it starts; snap stays 1 (glyph positions are snapped to whole pixels).
struct fontstash_state_t {
    s32 font;
    s32 align; // NVGalign flags
    s32 snap;
    f32 size; // pixels
    u32 color;
    f32 blur;
    f32 spacing;
};

// A glyph placed on the screen: rectangle x0, y0 .. x1, y1 and atlas coordinates s0, t0 .. s1, t1
// (0..1).
struct fontstash_quad_t {
    f32 x0, y0, x1, y1;
    f32 s0, t0, s1, t1;
};

// Walks a UTF-8 run character by character (fontstash_iter_init, fontstash_iter_next).
struct fontstash_iter_t {
    f32 x, y;         // the current character's pen position
    f32 nextx, nexty; // the pen position after it
    f32 scale;        // pixel size ÷ units per EM
    f32 spacing;
    u32 codepoint;
    s16 isize, iblur;
    fontstash_font_t* font;
    s32 prevGlyphIndex; // the current character's glyph index, −1 when it had no glyph
    const char* str;    // the current character's first byte
    const char* next;   // the byte after it
    const char* end;
    u32 utf8state;
    s32 bitmapOption; // FontstashBitmap
};

struct fontstash_t {
    s32 width, height;
    s32 flags; // always origin at the top left
    f32 itw, ith;
    u8* texData;      // width × height coverage bytes
    s32 dirtyRect[4]; // min x, min y, max x, max y
    fontstash_font_t* fonts;
    s32 cfonts;
    s32 nfonts;
    fontstash_atlas_t atlas;
    fontstash_state_t states[FONTSTASH_MAX_STATES];
    s32 nstates;
    FT_LibraryRec_* library;
};

// ---- life cycle ----

// A stash with an empty width × height atlas (the white 2 × 2 rectangle packed at its top left) and
// one text state; null (logged) when FreeType or memory fails.
fontstash_t* fontstash_create(s32 width, s32 height);
// Frees every font (and the data of those it owns), the atlas and the FreeType library. Null is
// ignored.
void fontstash_delete(fontstash_t* stash);

// ---- fonts ----

// Adds a font read from `size` bytes (face 0); its id, or −1 (logged) when FreeType refuses the
// bytes. The bytes must stay valid while the font exists; with freeData the stash owns them (they
// come from memory_alloc) and frees them with the font, or at once on failure. The name keeps 63
// characters.
s32 fontstash_add_font_mem(fontstash_t* stash, const char* name, u8* data, s32 size, bool freeData);
// The id of the first font with exactly this name; −1 for none or a null name.
s32 fontstash_find_font(const fontstash_t* stash, const char* name);
// The font of an id, or null.
fontstash_font_t* fontstash_font(fontstash_t* stash, s32 font);

// ---- text state and glyphs ----

void fontstash_set_state(fontstash_t* stash, f32 size, f32 spacing, f32 blur, s32 align, s32 font);
inline fontstash_state_t* fontstash_state(fontstash_t* stash) {
    return &stash->states[stash->nstates - 1];
}
// The pixel size in tenths as a glyph record keeps it (truncated); 0 for sizes beyond a glyph
// record's range.
s16 fontstash_isize(f32 size);
// The glyph of a code point at isize tenths of a pixel; null when isize is below 2 or, with a
// bitmap required, when it does not fit the atlas. A glyph FreeType cannot load is empty: no
// pixels, zero box and advance (logged once, when its record is made).
fontstash_glyph_t* fontstash_get_glyph(fontstash_t* stash, fontstash_font_t* font, u32 codepoint, s16 isize,
                                       s16 iblur, s32 bitmapOption);
// The quad of a glyph at the pen (*x, *y), kerned against the previous glyph (−1: none), snapped to
// whole pixels; moves the pen by the glyph's advance.
void fontstash_get_quad(fontstash_t* stash, fontstash_font_t* font, s32 prevGlyphIndex,
                        const fontstash_glyph_t* glyph, f32 scale, f32 spacing, f32* x, f32* y,
                        fontstash_quad_t* quad);

// ---- runs of text (end null: up to the NUL) ----

// Starts a walk of the run at (x, y), aligned by the state; false when the state has no font.
bool fontstash_iter_init(fontstash_t* stash, fontstash_iter_t* iter, f32 x, f32 y, const char* str,
                         const char* end, s32 bitmapOption);
// The next character: its code point, bytes, pen positions and quad (a zero-size quad at the pen
// when it has no glyph, which leaves prevGlyphIndex −1). False at the end of the run and at the
// first malformed byte: nothing after it in the run is produced.
bool fontstash_iter_next(fontstash_t* stash, fontstash_iter_t* iter, fontstash_quad_t* quad);
// The advance width of the run from (x, y); bounds (when given) receive the box of its quads,
// aligned by the state. Never rasterises.
f32 fontstash_text_bounds(fontstash_t* stash, f32 x, f32 y, const char* str, const char* end, f32* bounds);
// The vertical extent of a line of the current font at the current size whose pen is at y.
void fontstash_line_bounds(fontstash_t* stash, f32 y, f32* miny, f32* maxy);
// Ascender, descender (negative) and line height of the current font at the current size, in pixels;
// each pointer may be null.
void fontstash_vert_metrics(fontstash_t* stash, f32* ascender, f32* descender, f32* lineh);

// ---- atlas ----

// Packs a w × h rectangle into the skyline; false when it does not fit.
bool fontstash_pack(fontstash_t* stash, s32 w, s32 h, s32* x, s32* y);
// When the dirty rectangle is not empty: true with it in dirty[4] (reset to nothing); false
// otherwise. The atlas pixels and size are always written (pixels, width, height may be null).
bool fontstash_take_dirty(fontstash_t* stash, s32* dirty, const u8** pixels, s32* width, s32* height);
// An empty atlas of the new size: every glyph is dropped (rasterised again on demand) and the white
// 2 × 2 rectangle packed again. False (the stash unchanged) when the pixels cannot be allocated.
bool fontstash_reset_atlas(fontstash_t* stash, s32 width, s32 height);

// ---- UTF-8 ----

// Feeds one byte to the decoder; FONTSTASH_UTF8_ACCEPT when a character completes in *codepoint.
// Only well-formed UTF-8 is accepted (no overlong forms, no surrogates, nothing above U+10FFFF);
// after a malformed byte the state stays FONTSTASH_UTF8_REJECT.
u32 fontstash_decode_utf8(u32* state, u32* codepoint, u8 byte);

} // namespace qm
