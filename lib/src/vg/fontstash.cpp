// The font stash: fonts opened by FreeType, the glyph cache, the skyline packer of the glyph atlas,
// glyph quads, runs of text and the UTF-8 decoder.

#include "qm/vg/fontstash.h"

#include "qm/core/log.h"
#include "qm/vg/vg.h"
#include "vginternal.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cmath>
#include <cstring>

namespace qm {

namespace {

// These three are starting capacities, not limits: the arrays double when they run full, for
// example from 256 glyph records to 512.
constexpr s32 INITIAL_FONTS = 4;
constexpr s32 INITIAL_GLYPHS = 256;
constexpr s32 INITIAL_NODES = 256;
constexpr s32 WHITE_SIZE = 2;
// Empty space around every glyph in the atlas (besides the blur).
constexpr s32 GLYPH_PADDING = 2;

// ---- UTF-8 ----

// Byte classes of the decoder: what a byte may start or continue.
enum Utf8Class : u8 {
    // Continuation bytes 80..BF are split into three classes because the leads E0, ED, F0 and F4
    // each allow only part of that range as their next byte.
    U8_ASCII,    // 00..7F
    U8_CONT_80,  // 80..8F
    U8_CONT_90,  // 90..9F
    U8_CONT_A0,  // A0..BF
    U8_LEAD2,    // C2..DF
    U8_LEAD3_E0, // E0: the next byte A0..BF (no overlong form)
    U8_LEAD3,    // E1..EC, EE, EF
    U8_LEAD3_ED, // ED: the next byte 80..9F (no surrogate)
    U8_LEAD4_F0, // F0: the next byte 90..BF (no overlong form)
    U8_LEAD4,    // F1..F3
    U8_LEAD4_F4, // F4: the next byte 80..8F (nothing above U+10FFFF)
    U8_INVALID,  // C0, C1, F5..FF
    U8_CLASSES,
};

// States besides FONTSTASH_UTF8_ACCEPT (0) and FONTSTASH_UTF8_REJECT (1): the continuation bytes a
// character still needs.
enum Utf8State : u8 {
    // Starts at 2 because 0 and 1 are taken by accept and reject. The value is used directly as a
    // row number of the transition table.
    U8S_NEED1 = 2,
    U8S_NEED2,
    U8S_NEED2_E0,
    U8S_NEED2_ED,
    U8S_NEED3,
    U8S_NEED3_F0,
    U8S_NEED3_F4,
    U8S_STATES,
};

// The order of the tests matters: E0 and ED must be picked out before the general three-byte range
// below F0, and F0 and F4 before what follows them. C0 and C1 are invalid because they could only
// start overlong forms of ASCII.
constexpr u8 utf8_class(u32 b) {
    if (b < 0x80) return U8_ASCII;
    if (b < 0x90) return U8_CONT_80;
    if (b < 0xA0) return U8_CONT_90;
    if (b < 0xC0) return U8_CONT_A0;
    if (b < 0xC2) return U8_INVALID;
    if (b < 0xE0) return U8_LEAD2;
    if (b == 0xE0) return U8_LEAD3_E0;
    if (b == 0xED) return U8_LEAD3_ED;
    if (b < 0xF0) return U8_LEAD3;
    if (b == 0xF0) return U8_LEAD4_F0;
    if (b < 0xF4) return U8_LEAD4;
    if (b == 0xF4) return U8_LEAD4_F4;
    return U8_INVALID;
}

// The decoder does two lookups per byte: byte to class, then state and class to the next state.
struct Utf8Tables {
    u8 classes[256];
    u8 next[U8S_STATES][U8_CLASSES];
};

constexpr Utf8Tables make_utf8_tables() {
    Utf8Tables t{};
    for (u32 b = 0; b < 256; b++)
        t.classes[b] = utf8_class(b);
    // Zero means accept, so a table left zero-filled would accept every byte. Filling it with
    // reject first makes each transition below an explicit permission, and leaves the reject row
    // leading only to itself.
    for (u32 s = 0; s < U8S_STATES; s++)
        for (u32 c = 0; c < U8_CLASSES; c++)
            t.next[s][c] = FONTSTASH_UTF8_REJECT;
    u8* start = t.next[FONTSTASH_UTF8_ACCEPT];
    start[U8_ASCII] = FONTSTASH_UTF8_ACCEPT;
    start[U8_LEAD2] = U8S_NEED1;
    start[U8_LEAD3_E0] = U8S_NEED2_E0;
    start[U8_LEAD3] = U8S_NEED2;
    start[U8_LEAD3_ED] = U8S_NEED2_ED;
    start[U8_LEAD4_F0] = U8S_NEED3_F0;
    start[U8_LEAD4] = U8S_NEED3;
    start[U8_LEAD4_F4] = U8S_NEED3_F4;
    // Where no special lead narrows the range, all three continuation classes are equally good.
    const u8 any[] = {U8_CONT_80, U8_CONT_90, U8_CONT_A0};
    for (u8 c : any) {
        t.next[U8S_NEED1][c] = FONTSTASH_UTF8_ACCEPT;
        t.next[U8S_NEED2][c] = U8S_NEED1;
        t.next[U8S_NEED3][c] = U8S_NEED2;
    }
    // Only A0..BF may follow E0: E0 80 80 would spell U+0000 in three bytes and is rejected at its
    // second byte.
    t.next[U8S_NEED2_E0][U8_CONT_A0] = U8S_NEED1;
    // ED A0 would begin U+D800, the first surrogate, so the class A0..BF gets no transition here.
    t.next[U8S_NEED2_ED][U8_CONT_80] = U8S_NEED1;
    t.next[U8S_NEED2_ED][U8_CONT_90] = U8S_NEED1;
    // 80..8F after F0 stays rejected, since it would encode a value below U+10000 that fits in
    // three bytes.
    t.next[U8S_NEED3_F0][U8_CONT_90] = U8S_NEED2;
    t.next[U8S_NEED3_F0][U8_CONT_A0] = U8S_NEED2;
    // F4 8F BF BF is U+10FFFF, the last code point; F4 90 would go past it.
    t.next[U8S_NEED3_F4][U8_CONT_80] = U8S_NEED2;
    return t;
}

// Built at compile time, so decoding needs no set-up call.
constexpr Utf8Tables UTF8 = make_utf8_tables();

// ---- glyph cache ----

u32 hash_codepoint(u32 h) {
    // Mixes the high bits down into the low ones, because the caller keeps only the low bits as
    // its table slot. The arithmetic is unsigned, so overflow wraps in a defined way.
    h += ~(h << 15);
    h ^= (h >> 10);
    h += (h << 3);
    h ^= (h >> 6);
    h += ~(h << 11);
    h ^= (h >> 16);
    return h;
}

s16 clamp_s16(f64 v) {
    // Written as a negated comparison so that NaN, which fails every comparison, also ends here
    // instead of reaching the cast.
    if (!(v > -32768.0)) return -32768;
    if (v > 32767.0) return 32767;
    return s16(v);
}

// The rectangle is held as left, top, right, bottom, with right and bottom exclusive.
void widen_dirty(fontstash_t* stash, s32 x0, s32 y0, s32 x1, s32 y1) {
    stash->dirtyRect[0] = std::min(stash->dirtyRect[0], x0);
    stash->dirtyRect[1] = std::min(stash->dirtyRect[1], y0);
    stash->dirtyRect[2] = std::max(stash->dirtyRect[2], x1);
    stash->dirtyRect[3] = std::max(stash->dirtyRect[3], y1);
}

// Empty is stored inside out, so the first widening takes over its box exactly. In a 512 × 512
// atlas {512, 512, 0, 0} widened by (10, 20, 30, 40) becomes {10, 20, 30, 40}.
void clear_dirty(fontstash_t* stash) {
    stash->dirtyRect[0] = stash->width;
    stash->dirtyRect[1] = stash->height;
    stash->dirtyRect[2] = 0;
    stash->dirtyRect[3] = 0;
}

// Packs the white 2 × 2 rectangle that marks a fresh atlas; false when it does not fit.
bool add_white_rect(fontstash_t* stash) {
    s32 gx = 0, gy = 0;
    // On a fresh skyline of one node the rectangle lands at (0, 0), ahead of any glyph.
    if (!fontstash_pack(stash, WHITE_SIZE, WHITE_SIZE, &gx, &gy)) return false;
    for (s32 y = 0; y < WHITE_SIZE; y++)
        std::memset(stash->texData + (gy + y) * stash->width + gx, 0xff, WHITE_SIZE);
    widen_dirty(stash, gx, gy, gx + WHITE_SIZE, gy + WHITE_SIZE);
    return true;
}

void font_free(fontstash_font_t* font) {
    // The face goes before its data, because FreeType keeps reading a memory font from the
    // caller's buffer until the face is closed. Clearing data afterwards makes fontstash_font
    // treat the record as absent.
    if (font->face) FT_Done_Face(font->face);
    font->face = nullptr;
    if (font->freeData) memory_free(font->data);
    font->data = nullptr;
    memory_free(font->glyphs);
    font->glyphs = nullptr;
}

// Vertical offset of the alignment at isize tenths of a pixel: top before middle before baseline
// before bottom.
f32 vert_align(const fontstash_font_t* font, s32 align, s16 isize) {
    // The result is added to y to reach the baseline, with y growing downwards. With ascender 0.8
    // and descender -0.2 at isize 200, which is 20 px, top gives 16, middle 6 and bottom -4.
    const f32 s = f32(isize) / 10.0f;
    if (align & NVG_ALIGN_TOP) return font->ascender * s;
    if (align & NVG_ALIGN_MIDDLE) return (font->ascender + font->descender) / 2.0f * s;
    if (align & NVG_ALIGN_BASELINE) return 0.0f;
    if (align & NVG_ALIGN_BOTTOM) return font->descender * s;
    return 0.0f;
}

// Pixel size ÷ units per EM: font units to pixels.
f32 pixel_scale(const fontstash_font_t* font, s16 isize) {
    // At isize 160 and 2048 units per EM this is 16 / 2048 = 0.0078125. The division relies on
    // fontstash_add_font_mem having refused faces with zero units per EM.
    return (f32(isize) / 10.0f) / f32(font->face->units_per_EM);
}

// The y at which a w × h rectangle would sit on the skyline from node i; false when it does not fit.
bool rect_fits(const fontstash_atlas_t& atlas, s32 i, s32 w, s32 h, s32* yout) {
    // The nodes run from left to right without gaps and together span the atlas width; each gives
    // the y below which its stretch is free.
    const s32 x = atlas.nodes[i].x;
    if (x + w > atlas.width) return false;
    s32 y = atlas.nodes[i].y;
    s32 spaceLeft = w;
    while (spaceLeft > 0) {
        if (i == atlas.nnodes) return false;
        // The rectangle rests on the lowest-reaching node beneath it. Over {0, 10, 4} and {4, 6,
        // 8}, given as x, y, width, a rectangle 6 wide starting at the first node gets y = 10,
        // although part of it hangs over the node at 6.
        y = std::max(y, s32(atlas.nodes[i].y));
        if (y + h > atlas.height) return false;
        spaceLeft -= atlas.nodes[i].width;
        ++i;
    }
    *yout = y;
    return true;
}

bool insert_node(fontstash_atlas_t& atlas, s32 idx, s32 x, s32 y, s32 w) {
    // Growing may move the array, so a reference to a node must not be kept across this call.
    if (atlas.nnodes + 1 > atlas.cnodes) {
        const s32 capacity = atlas.cnodes == 0 ? INITIAL_NODES : atlas.cnodes * 2;
        if (!nvg_realloc(atlas.nodes, atlas.nnodes, capacity)) return false;
        atlas.cnodes = capacity;
    }
    // Source and destination overlap, which memmove allows and memcpy does not.
    std::memmove(atlas.nodes + idx + 1, atlas.nodes + idx,
                 u64(atlas.nnodes - idx) * sizeof(fontstash_node_t));
    atlas.nodes[idx] = {s16(x), s16(y), s16(w)};
    atlas.nnodes++;
    return true;
}

void remove_node(fontstash_atlas_t& atlas, s32 idx) {
    std::memmove(atlas.nodes + idx, atlas.nodes + idx + 1,
                 u64(atlas.nnodes - idx - 1) * sizeof(fontstash_node_t));
    atlas.nnodes--;
}

// Raises the skyline by the rectangle (x, y, w, h) placed at node idx.
bool add_skyline_level(fontstash_atlas_t& atlas, s32 idx, s32 x, s32 y, s32 w, s32 h) {
    // Insertion is the only step here that can fail, and it comes before any node is cut. The old
    // node at idx moves to idx + 1 and is trimmed by the loop below.
    if (!insert_node(atlas, idx, x, y + h, w)) return false;
    // Nodes under the new one are cut from the left or removed.
    for (s32 i = idx + 1; i < atlas.nnodes; i++) {
        fontstash_node_t& prev = atlas.nodes[i - 1];
        fontstash_node_t& node = atlas.nodes[i];
        // The nodes are sorted by x, so the first one that starts at or past the new right edge
        // ends the work.
        if (node.x >= prev.x + prev.width) break;
        // For a 2 × 2 rectangle on an empty atlas 512 wide, the new node is {0, 2, 2} and the old
        // {0, 0, 512} shrinks by 2 to {2, 0, 510}.
        const s32 shrink = prev.x + prev.width - node.x;
        node.x = s16(node.x + shrink);
        node.width = s16(node.width - shrink);
        if (node.width > 0) break;
        remove_node(atlas, i);
        // Removal pulls the next node into this slot, so the index steps back to look at the same
        // slot again.
        i--;
    }
    // Neighbours of one height become one node.
    for (s32 i = 0; i < atlas.nnodes - 1; i++) {
        if (atlas.nodes[i].y == atlas.nodes[i + 1].y) {
            atlas.nodes[i].width = s16(atlas.nodes[i].width + atlas.nodes[i + 1].width);
            remove_node(atlas, i + 1);
            // Stays on the widened node, since its new neighbour may have the same height as well.
            i--;
        }
    }
    return true;
}

struct GlyphShape {
    s32 x0 = 0, y0 = 0, x1 = 0, y1 = 0; // the bitmap's box relative to the pen
    f64 advance = 0;                    // font units
    // Points into the face's glyph slot, which FreeType reuses, so it must be read before the next
    // glyph is loaded from that face.
    const FT_Bitmap* bitmap = nullptr;  // when rendered
};

// Sizes, loads (and with render, rasterises) one glyph; false (logged) when FreeType fails, leaving
// the shape empty.
bool load_glyph(fontstash_font_t* font, s32 index, u32 codepoint, s16 isize, bool render, GlyphShape* shape) {
    FT_Face face = font->face;
    // FreeType is given whole pixels: isize 125 rasterises at 12 px, while pixel_scale works with
    // 12.5. A width of 0 means the same as the height.
    FT_Error error = FT_Set_Pixel_Sizes(face, 0, FT_UInt(isize / 10));
    const char* step = "size";
    FT_Fixed advance = 0;
    if (!error) {
        step = "load";
        FT_Int32 flags = FT_LOAD_FORCE_AUTOHINT | FT_LOAD_TARGET_LIGHT;
        if (render) flags |= FT_LOAD_RENDER;
        error = FT_Load_Glyph(face, FT_UInt(index), flags);
    }
    // copy_bitmap takes one byte per pixel, so any format other than 8-bit grey is turned into an
    // error. A bitmap without width, such as that of a space, has nothing to copy and passes.
    if (!error && render && face->glyph->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY &&
        face->glyph->bitmap.width > 0) {
        step = "render";
        error = FT_Err_Invalid_Pixel_Size;
    }
    if (!error) {
        step = "measure";
        // Asked for unscaled, so the advance arrives in font units, free of hinting and of the
        // whole-pixel size set above; the caller scales it.
        error = FT_Get_Advance(face, FT_UInt(index), FT_LOAD_NO_SCALE, &advance);
    }
    if (error) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Font,
                   "font \"%s\": glyph %d of U+%04X at %.1f px cannot %s (FreeType error %d); drawn empty",
                   font->name, index, codepoint, f64(isize) / 10.0, step, error);
        *shape = GlyphShape{};
        return false;
    }
    const FT_GlyphSlot slot = face->glyph;
    shape->x0 = slot->bitmap_left;
    shape->x1 = shape->x0 + s32(slot->bitmap.width);
    // FreeType counts bitmap_top upwards from the baseline while y here grows downwards. A top of
    // 9 with 11 rows gives y0 = -9 and y1 = 2.
    shape->y0 = -slot->bitmap_top;
    shape->y1 = shape->y0 + s32(slot->bitmap.rows);
    shape->advance = f64(advance);
    shape->bitmap = render ? &slot->bitmap : nullptr;
    return true;
}

// Copies the FreeType bitmap (rows of `pitch` bytes) into the atlas at (x, y).
void copy_bitmap(fontstash_t* stash, const FT_Bitmap& bitmap, s32 x, s32 y) {
    const s32 width = s32(bitmap.width);
    const s32 rows = s32(bitmap.rows);
    for (s32 row = 0; row < rows; row++) {
        const u8* src = bitmap.buffer + s64(row) * bitmap.pitch;
        // With a negative pitch the rows are read in reverse: for 11 rows and a pitch of -16, the
        // top row is taken from offset 160.
        if (bitmap.pitch < 0) src = bitmap.buffer + s64(rows - 1 - row) * -bitmap.pitch;
        // Copies only the visible width, as the pitch may include filler bytes. There is no bounds
        // check; the target must lie inside a packed rectangle.
        std::memcpy(stash->texData + (y + row) * stash->width + x, src, u64(width));
    }
}

// Clears the one-pixel border of the rectangle (x, y, w, h).
void clear_border(fontstash_t* stash, s32 x, s32 y, s32 w, s32 h) {
    // The padding is at least two pixels, so this outer ring never touches the glyph's own pixels.
    u8* top = stash->texData + y * stash->width + x;
    u8* bottom = stash->texData + (y + h - 1) * stash->width + x;
    std::memset(top, 0, u64(w));
    std::memset(bottom, 0, u64(w));
    for (s32 row = 0; row < h; row++) {
        stash->texData[(y + row) * stash->width + x] = 0;
        stash->texData[(y + row) * stash->width + x + w - 1] = 0;
    }
}

fontstash_glyph_t* alloc_glyph(fontstash_font_t* font) {
    if (font->nglyphs + 1 > font->cglyphs) {
        const s32 capacity = font->cglyphs == 0 ? INITIAL_GLYPHS : font->cglyphs * 2;
        // Growth may move the records, so glyph pointers from earlier calls go stale. The hash
        // chains survive because they link by index.
        if (!nvg_realloc(font->glyphs, font->nglyphs, capacity)) return nullptr;
        font->cglyphs = capacity;
    }
    return &font->glyphs[font->nglyphs++];
}

} // namespace

// ---- life cycle ----

fontstash_t* fontstash_create(s32 width, s32 height) {
    QM_ASSERT(width > 0 && height > 0 && width <= 32767 && height <= 32767);
    // The upper limit comes from the skyline nodes and glyph rectangles, which store their
    // coordinates as 16-bit signed numbers.
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return nullptr;
    // Zero-filled, so the font count is 0 and unset pointers are null when a later failure passes
    // the half-built stash to fontstash_delete.
    auto* stash = static_cast<fontstash_t*>(
        memory_alloc(sizeof(fontstash_t), alignof(fontstash_t), NVG_TAG, MEMORYFLAG_ZeroFill));
    if (!stash) return nullptr;
    FT_Library library = nullptr;
    const FT_Error error = FT_Init_FreeType(&library);
    if (error) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Font, "font stash: FreeType cannot start (error %d)", error);
        memory_free(stash);
        return nullptr;
    }
    stash->library = library;
    stash->width = width;
    stash->height = height;
    stash->itw = 1.0f / f32(width);
    stash->ith = 1.0f / f32(height);
    if (!nvg_realloc(stash->atlas.nodes, 0, INITIAL_NODES) || !nvg_realloc(stash->fonts, 0, INITIAL_FONTS)) {
        fontstash_delete(stash);
        return nullptr;
    }
    stash->atlas.cnodes = INITIAL_NODES;
    stash->atlas.width = width;
    stash->atlas.height = height;
    // One node at height 0 across the full width describes an atlas with everything free.
    stash->atlas.nodes[0] = {0, 0, s16(width)};
    stash->atlas.nnodes = 1;
    stash->cfonts = INITIAL_FONTS;
    stash->texData =
        static_cast<u8*>(memory_alloc(u64(width) * u64(height), 0, NVG_TAG, MEMORYFLAG_ZeroFill));
    if (!stash->texData) {
        fontstash_delete(stash);
        return nullptr;
    }
    // Must come before the white rectangle is added: the other way round, its pixels would be
    // dropped from the dirty area.
    clear_dirty(stash);
    if (!add_white_rect(stash)) {
        fontstash_delete(stash);
        return nullptr;
    }
    stash->nstates = 1;
    stash->states[0] =
        fontstash_state_t{0, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE, 1, 12.0f, 0xffffffffu, 0.0f, 0.0f};
    return stash;
}

void fontstash_delete(fontstash_t* stash) {
    if (!stash) return;
    // The faces are closed one by one before the library that owns them is shut down below.
    for (s32 i = 0; i < stash->nfonts; i++)
        font_free(&stash->fonts[i]);
    memory_free(stash->fonts);
    memory_free(stash->atlas.nodes);
    memory_free(stash->texData);
    if (stash->library) FT_Done_FreeType(stash->library);
    memory_free(stash);
}

// ---- fonts ----

s32 fontstash_add_font_mem(fontstash_t* stash, const char* name, u8* data, s32 size, bool freeData) {
    // With freeData set the stash takes over the buffer from the moment of the call: each failing
    // path releases it, so the caller must not free it again.
    if (!name || !data || size <= 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Font, "font \"%s\" cannot be added: %s",
                   name ? name : "(null)", name ? "no data" : "no name");
        if (freeData) memory_free(data);
        return FONTSTASH_INVALID;
    }
    if (stash->nfonts + 1 > stash->cfonts) {
        const s32 capacity = stash->cfonts == 0 ? 8 : stash->cfonts * 2;
        if (!nvg_realloc(stash->fonts, stash->nfonts, capacity)) {
            if (freeData) memory_free(data);
            return FONTSTASH_INVALID;
        }
        stash->cfonts = capacity;
    }
    // The record is filled in place beyond the counted fonts. The count rises only in the final
    // return, so a failed add leaves it unchanged and the next add reuses the slot.
    fontstash_font_t* font = &stash->fonts[stash->nfonts];
    std::memset(font, 0, sizeof(*font));
    std::strncpy(font->name, name, FONTSTASH_NAME_SIZE - 1);
    // strncpy writes no terminator when the name fills the space, so the last byte is set by hand.
    font->name[FONTSTASH_NAME_SIZE - 1] = '\0';
    font->data = data;
    font->dataSize = size;
    font->freeData = freeData ? 1 : 0;
    // Index 0 is a real glyph record, so an empty chain needs -1.
    for (s32& head : font->lut)
        head = -1;
    if (!nvg_realloc(font->glyphs, 0, INITIAL_GLYPHS)) {
        font_free(font);
        return FONTSTASH_INVALID;
    }
    font->cglyphs = INITIAL_GLYPHS;

    FT_Face face = nullptr;
    // FreeType does not copy the buffer: the data must stay in place and unchanged for as long as
    // the face is open.
    const FT_Error error = FT_New_Memory_Face(stash->library, data, size, 0, &face);
    if (error) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Font,
                   "font \"%s\" (%d bytes) cannot be opened: FreeType error %d", font->name, size, error);
        font_free(font);
        return FONTSTASH_INVALID;
    }
    font->face = face;
    // A font without outlines or metrics would scale every glyph by a division by zero.
    if (!FT_IS_SCALABLE(face) || face->height <= 0 || face->units_per_EM == 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Font,
                   "font \"%s\" cannot be used: it has no scalable outlines", font->name);
        font_free(font);
        return FONTSTASH_INVALID;
    }
    // Metrics are kept as fractions of the face height, to be multiplied by the pixel size later.
    // Height 1250 with descender -250 gives ascender 0.8, descender -0.2 and line height 1.
    const f32 height = f32(face->height);
    const f32 descender = f32(face->descender);
    font->ascender = (height + descender) / height;
    font->descender = descender / height;
    font->lineh = font->ascender - font->descender;
    return stash->nfonts++;
}

s32 fontstash_find_font(const fontstash_t* stash, const char* name) {
    if (!name) return FONTSTASH_INVALID;
    // When several fonts share a name, the one added first is returned.
    for (s32 i = 0; i < stash->nfonts; i++)
        if (std::strcmp(stash->fonts[i].name, name) == 0) return i;
    return FONTSTASH_INVALID;
}

// Null stands for an index out of range as well as for a record without data. The pointer is good
// only until another font is added, since the array may move.
fontstash_font_t* fontstash_font(fontstash_t* stash, s32 font) {
    if (font < 0 || font >= stash->nfonts) return nullptr;
    fontstash_font_t* record = &stash->fonts[font];
    return record->data ? record : nullptr;
}

// ---- text state and glyphs ----

void fontstash_set_state(fontstash_t* stash, f32 size, f32 spacing, f32 blur, s32 align, s32 font) {
    fontstash_state_t* state = fontstash_state(stash);
    state->size = size;
    state->spacing = spacing;
    state->blur = blur;
    state->align = align;
    state->font = font;
}

s16 fontstash_isize(f32 size) {
    // Sizes become whole tenths, cut and not rounded: 12.34 gives 123. Negative sizes, NaN and
    // anything from 3276.8 up give 0, for which fontstash_get_glyph returns no glyph.
    const f32 tenths = size * 10.0f;
    if (!(tenths >= 0.0f) || tenths >= 32768.0f) return 0;
    return s16(tenths);
}

fontstash_glyph_t* fontstash_get_glyph(fontstash_t* stash, fontstash_font_t* font, u32 codepoint, s16 isize,
                                       s16 iblur, s32 bitmapOption) {
    if (isize < 2) return nullptr;
    if (iblur > FONTSTASH_MAX_BLUR) iblur = FONTSTASH_MAX_BLUR;
    if (iblur < 0) iblur = 0;
    const s32 pad = iblur + GLYPH_PADDING;
    const bool required = bitmapOption == FONTSTASH_GLYPH_BITMAP_REQUIRED;

    // Masking works as a remainder only while the table size is a power of two.
    const u32 slot = hash_codepoint(codepoint) & (FONTSTASH_LUT_SIZE - 1);
    s32 found = -1;
    for (s32 i = font->lut[slot]; i != -1; i = font->glyphs[i].next) {
        const fontstash_glyph_t& glyph = font->glyphs[i];
        if (glyph.codepoint == codepoint && glyph.size == isize && glyph.blur == iblur) {
            // A record made only for measuring has -1 as its atlas position. It serves another
            // measurement but not a caller that needs the pixels.
            if (!required || (glyph.x0 >= 0 && glyph.y0 >= 0)) return &font->glyphs[i];
            found = i; // measured before: rasterise into this record
            break;
        }
    }

    // A character the font lacks yields index 0, the font's own missing-glyph shape, and is cached
    // under its code point like any other.
    const s32 index = s32(FT_Get_Char_Index(font->face, codepoint));
    GlyphShape shape;
    // The result is not tested, because a failure leaves an empty shape. It is stored as a box of
    // bare padding, so a later request of the same kind finds the record.
    load_glyph(font, index, codepoint, isize, required, &shape);
    // A bitmap 10 × 12 with blur 3 gets a pad of 5 and so takes 20 × 22 pixels in the atlas.
    const s32 gw = shape.x1 - shape.x0 + pad * 2;
    const s32 gh = shape.y1 - shape.y0 + pad * 2;

    s32 gx = -1, gy = -1;
    // Packing comes before any record is touched, so when the atlas is full the call returns null
    // and a glyph measured earlier stays usable for measuring.
    if (required && !fontstash_pack(stash, gw, gh, &gx, &gy)) return nullptr;

    fontstash_glyph_t* glyph = nullptr;
    if (found >= 0) {
        // Refilling the measured record keeps a single entry per code point, size and blur in the
        // chain.
        glyph = &font->glyphs[found];
    } else {
        glyph = alloc_glyph(font);
        if (!glyph) return nullptr;
        glyph->codepoint = codepoint;
        glyph->size = isize;
        glyph->blur = iblur;
        glyph->next = font->lut[slot];
        font->lut[slot] = s32(glyph - font->glyphs);
    }
    glyph->index = index;
    // Without a bitmap both positions are -1, the mark tested above. The far corner is still
    // offset by the full size, so the difference gives correct extents for measuring.
    glyph->x0 = s16(gx);
    glyph->y0 = s16(gy);
    glyph->x1 = s16(gx + gw);
    glyph->y1 = s16(gy + gh);
    // The advance is stored in tenths of a pixel. 1229 units at 16 px with 2048 units per EM are
    // 9.6016 px, stored as 96.
    glyph->xadv = clamp_s16(std::trunc(f64(pixel_scale(font, isize)) * shape.advance * 10.0));
    glyph->xoff = s16(shape.x0 - pad);
    glyph->yoff = s16(shape.y0 - pad);
    if (!required) return glyph;

    // No other glyph has been loaded since load_glyph, so the slot still holds this bitmap. It is
    // null after a failure, and the rectangle then stays blank.
    if (shape.bitmap) copy_bitmap(stash, *shape.bitmap, gx + pad, gy + pad);
    clear_border(stash, gx, gy, gw, gh);
    widen_dirty(stash, gx, gy, gx + gw, gy + gh);
    return glyph;
}

void fontstash_get_quad(fontstash_t* stash, fontstash_font_t* font, s32 prevGlyphIndex,
                        const fontstash_glyph_t* glyph, f32 scale, f32 spacing, f32* x, f32* y,
                        fontstash_quad_t* quad) {
    // -1 means no glyph came before, so neither kerning nor letter spacing is applied: spacing
    // falls between glyphs and not ahead of the first.
    if (prevGlyphIndex != -1) {
        FT_Vector kerning{0, 0};
        // If the lookup fails the vector is set back to zero; the rounding below then yields (0 +
        // 32) >> 6 = 0 and only the spacing is added.
        if (FT_HAS_KERNING(font->face) &&
            FT_Get_Kerning(font->face, FT_UInt(prevGlyphIndex), FT_UInt(glyph->index), FT_KERNING_DEFAULT,
                           &kerning) != 0)
            kerning = {0, 0};
        *x += f32((kerning.x + 32) >> 6) * scale + spacing;
    }
    // The texture rectangle leaves out the outer pixel of the padding.
    const f32 x0 = f32(glyph->x0 + 1);
    const f32 y0 = f32(glyph->y0 + 1);
    const f32 x1 = f32(glyph->x1 - 1);
    const f32 y1 = f32(glyph->y1 - 1);
    // Snapped to whole pixels; rounding down keeps the spacing even for a run that crosses zero.
    const f32 rx = std::floor(*x + 0.5f + f32(glyph->xoff + 1));
    const f32 ry = std::floor(*y + 0.5f + f32(glyph->yoff + 1));
    quad->x0 = rx;
    quad->y0 = ry;
    // The quad is as large as the inset texture rectangle: a glyph 20 pixels wide in the atlas
    // gives a quad 18 wide.
    quad->x1 = rx + x1 - x0;
    quad->y1 = ry + y1 - y0;
    // Multiplying by the stored reciprocals turns atlas pixels into texture coordinates from 0 to
    // 1, so a change of atlas size makes earlier quads wrong.
    quad->s0 = x0 * stash->itw;
    quad->t0 = y0 * stash->ith;
    quad->s1 = x1 * stash->itw;
    quad->t1 = y1 * stash->ith;
    *x += f32(s32(f32(glyph->xadv) / 10.0f + 0.5f));
}

// ---- runs of text ----

bool fontstash_iter_init(fontstash_t* stash, fontstash_iter_t* iter, f32 x, f32 y, const char* str,
                         const char* end, s32 bitmapOption) {
    // Clears the font pointer too, so that an iterator whose set-up fails makes
    // fontstash_iter_next return false at once.
    std::memset(iter, 0, sizeof(*iter));
    const fontstash_state_t* state = fontstash_state(stash);
    fontstash_font_t* font = fontstash_font(stash, state->font);
    if (!font || !str) return false;
    if (!end) end = str + std::strlen(str);
    iter->font = font;
    iter->isize = fontstash_isize(state->size);
    // fmax returns the other operand for NaN, so a NaN blur becomes 0 before the cast.
    iter->iblur = s16(std::fmin(std::fmax(state->blur, 0.0f), f32(FONTSTASH_MAX_BLUR)));
    iter->scale = pixel_scale(font, iter->isize);
    // Left before right before centre.
    if (state->align & NVG_ALIGN_LEFT) {
    } else if (state->align & NVG_ALIGN_RIGHT) {
        // The run is measured in full before its first glyph is placed. With x = 100 and an
        // advance of 40, right alignment starts at 60 and centring at 80.
        x -= fontstash_text_bounds(stash, x, y, str, end, nullptr);
    } else if (state->align & NVG_ALIGN_CENTER) {
        x -= fontstash_text_bounds(stash, x, y, str, end, nullptr) * 0.5f;
    }
    y += vert_align(font, state->align, iter->isize);
    // x and y are the pen before the current glyph, nextx and nexty the pen after it; both start
    // at the aligned origin.
    iter->x = iter->nextx = x;
    iter->y = iter->nexty = y;
    iter->spacing = state->spacing;
    iter->str = str;
    iter->next = str;
    iter->end = end;
    iter->codepoint = 0;
    iter->prevGlyphIndex = -1;
    iter->utf8state = FONTSTASH_UTF8_ACCEPT;
    iter->bitmapOption = bitmapOption;
    return true;
}

bool fontstash_iter_next(fontstash_t* stash, fontstash_iter_t* iter, fontstash_quad_t* quad) {
    const char* str = iter->next;
    // Set to the start of the coming character, so that after a successful call str and next
    // bracket the bytes it used.
    iter->str = str;
    if (!iter->font || str == iter->end) return false;
    for (; str != iter->end; ++str) {
        const u32 state = fontstash_decode_utf8(&iter->utf8state, &iter->codepoint, u8(*str));
        if (state == FONTSTASH_UTF8_REJECT) break;
        if (state != FONTSTASH_UTF8_ACCEPT) continue;
        // The return below skips the loop's own increment, so the last byte of the character is
        // stepped over here.
        ++str;
        iter->x = iter->nextx;
        iter->y = iter->nexty;
        const fontstash_glyph_t* glyph = fontstash_get_glyph(stash, iter->font, iter->codepoint, iter->isize,
                                                             iter->iblur, iter->bitmapOption);
        if (glyph) {
            fontstash_get_quad(stash, iter->font, iter->prevGlyphIndex, glyph, iter->scale, iter->spacing,
                               &iter->nextx, &iter->nexty, quad);
        } else {
            *quad = fontstash_quad_t{iter->x, iter->y, iter->x, iter->y, 0, 0, 0, 0};
        }
        // After a glyph that could not be had, the next one is placed without kerning or spacing.
        iter->prevGlyphIndex = glyph ? glyph->index : -1;
        iter->next = str;
        return true;
    }
    // A malformed byte, or a character cut by the end of the run: the run ends here.
    iter->next = iter->end;
    return false;
}

// Runs the same decoding and placing steps as the iterator, so both reach the same advance. It
// asks for glyphs without bitmaps and therefore never takes space in the atlas.
f32 fontstash_text_bounds(fontstash_t* stash, f32 x, f32 y, const char* str, const char* end, f32* bounds) {
    const fontstash_state_t* state = fontstash_state(stash);
    fontstash_font_t* font = fontstash_font(stash, state->font);
    if (!font || !str) return 0.0f;
    if (!end) end = str + std::strlen(str);
    const s16 isize = fontstash_isize(state->size);
    const s16 iblur = s16(std::fmin(std::fmax(state->blur, 0.0f), f32(FONTSTASH_MAX_BLUR)));
    const f32 scale = pixel_scale(font, isize);
    y += vert_align(font, state->align, isize);
    // Starts as a point at the pen, so empty text gives a box without size and an advance of 0.
    f32 minx = x, maxx = x, miny = y, maxy = y;
    const f32 startx = x;
    u32 utf8state = FONTSTASH_UTF8_ACCEPT;
    u32 codepoint = 0;
    s32 prevGlyphIndex = -1;
    for (; str != end; ++str) {
        const u32 decoded = fontstash_decode_utf8(&utf8state, &codepoint, u8(*str));
        // Stops at the same malformed byte as fontstash_iter_next, so only the part that would be
        // drawn is measured.
        if (decoded == FONTSTASH_UTF8_REJECT) break;
        if (decoded != FONTSTASH_UTF8_ACCEPT) continue;
        const fontstash_glyph_t* glyph =
            fontstash_get_glyph(stash, font, codepoint, isize, iblur, FONTSTASH_GLYPH_BITMAP_OPTIONAL);
        if (glyph) {
            fontstash_quad_t q;
            fontstash_get_quad(stash, font, prevGlyphIndex, glyph, scale, state->spacing, &x, &y, &q);
            minx = std::min(minx, q.x0);
            maxx = std::max(maxx, q.x1);
            miny = std::min(miny, q.y0);
            maxy = std::max(maxy, q.y1);
        }
        prevGlyphIndex = glyph ? glyph->index : -1;
    }
    const f32 advance = x - startx;
    if (state->align & NVG_ALIGN_LEFT) {
    } else if (state->align & NVG_ALIGN_RIGHT) {
        // The box was measured as if left-aligned and is moved afterwards; the vertical offset is
        // already in y. With x = 100 and an advance of 40, a box from 100 to 140 becomes 60 to
        // 100.
        minx -= advance;
        maxx -= advance;
    } else if (state->align & NVG_ALIGN_CENTER) {
        minx -= advance * 0.5f;
        maxx -= advance * 0.5f;
    }
    if (bounds) {
        bounds[0] = minx;
        bounds[1] = miny;
        bounds[2] = maxx;
        bounds[3] = maxy;
    }
    return advance;
}

void fontstash_line_bounds(fontstash_t* stash, f32 y, f32* miny, f32* maxy) {
    const fontstash_state_t* state = fontstash_state(stash);
    const fontstash_font_t* font = fontstash_font(stash, state->font);
    // Without a usable font the outputs keep the values the caller gave them.
    if (!font) return;
    const s16 isize = fontstash_isize(state->size);
    const f32 s = f32(isize) / 10.0f;
    y += vert_align(font, state->align, isize);
    // Steps from the baseline up to the top of the line. At 20 px with ascender 0.8, line height 1
    // and a baseline at y = 100, the line runs from 84 to 104.
    const f32 top = y - font->ascender * s;
    if (miny) *miny = top;
    if (maxy) *maxy = top + font->lineh * s;
}

void fontstash_vert_metrics(fontstash_t* stash, f32* ascender, f32* descender, f32* lineh) {
    const fontstash_state_t* state = fontstash_state(stash);
    const fontstash_font_t* font = fontstash_font(stash, state->font);
    if (!font) return;
    const f32 s = f32(fontstash_isize(state->size)) / 10.0f;
    // Each output may be null. The descender keeps its sign, so it is negative for a font whose
    // descender lies below the baseline.
    if (ascender) *ascender = font->ascender * s;
    if (descender) *descender = font->descender * s;
    if (lineh) *lineh = font->lineh * s;
}

// ---- atlas ----

bool fontstash_pack(fontstash_t* stash, s32 w, s32 h, s32* x, s32* y) {
    if (w <= 0 || h <= 0) return false;
    fontstash_atlas_t& atlas = stash->atlas;
    s32 besti = -1, bestx = 0, besty = 0, besth = 0, bestw = 0;
    // Each node's left edge is tried as the left edge of the rectangle, so a search costs time in
    // proportion to the length of the skyline.
    for (s32 i = 0; i < atlas.nnodes; i++) {
        s32 top = 0;
        if (!rect_fits(atlas, i, w, h, &top)) continue;
        // The lowest bottom edge; on a tie the narrower node; then the first.
        if (besti == -1 || top + h < besth || (top + h == besth && atlas.nodes[i].width < bestw)) {
            besti = i;
            bestw = atlas.nodes[i].width;
            besth = top + h;
            bestx = atlas.nodes[i].x;
            besty = top;
        }
    }
    if (besti == -1) return false;
    // The outputs are written only after the skyline has taken the rectangle, so they stay
    // untouched on failure.
    if (!add_skyline_level(atlas, besti, bestx, besty, w, h)) return false;
    *x = bestx;
    *y = besty;
    return true;
}

bool fontstash_take_dirty(fontstash_t* stash, s32* dirty, const u8** pixels, s32* width, s32* height) {
    // The texture and its size are reported even when nothing has changed and the result is false.
    if (pixels) *pixels = stash->texData;
    if (width) *width = stash->width;
    if (height) *height = stash->height;
    const s32* rect = stash->dirtyRect;
    if (rect[0] >= rect[2] || rect[1] >= rect[3]) return false;
    std::memcpy(dirty, rect, sizeof(stash->dirtyRect));
    // Each change is handed over once, so a caller that gets true must use the rectangle before
    // asking again.
    clear_dirty(stash);
    return true;
}

bool fontstash_reset_atlas(fontstash_t* stash, s32 width, s32 height) {
    QM_ASSERT(width > 0 && height > 0 && width <= 32767 && height <= 32767);
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    // The new pixels are allocated before the old ones are freed, so a failed reset leaves the
    // stash working with its old atlas.
    u8* pixels = static_cast<u8*>(memory_alloc(u64(width) * u64(height), 0, NVG_TAG, MEMORYFLAG_ZeroFill));
    if (!pixels) return false;
    memory_free(stash->texData);
    stash->texData = pixels;
    stash->width = width;
    stash->height = height;
    stash->itw = 1.0f / f32(width);
    stash->ith = 1.0f / f32(height);
    stash->atlas.width = width;
    stash->atlas.height = height;
    stash->atlas.nodes[0] = {0, 0, s16(width)};
    stash->atlas.nnodes = 1;
    // Reads the new width and height, so it has to follow their assignment, and it precedes the
    // white rectangle so that this is reported as changed.
    clear_dirty(stash);
    for (s32 i = 0; i < stash->nfonts; i++) {
        fontstash_font_t& font = stash->fonts[i];
        // All cached glyphs refer to positions in the old pixels, so the records are dropped
        // together with the chains that index them. Glyph pointers fetched before the reset must
        // not be used afterwards.
        font.nglyphs = 0;
        for (s32& head : font.lut)
            head = -1;
    }
    add_white_rect(stash);
    return true;
}

// ---- UTF-8 ----

u32 fontstash_decode_utf8(u32* state, u32* codepoint, u8 byte) {
    // Feeds in one byte at a time; the code point is complete only when accept is returned. E2 82
    // AC goes through two pending states to accept while the value grows from 2 to 0x82 to 0x20AC.
    const u8 cls = UTF8.classes[byte];
    if (*state == FONTSTASH_UTF8_ACCEPT) {
        // The payload bits of a lead byte.
        switch (cls) {
        case U8_ASCII:
            *codepoint = byte;
            break;
        case U8_LEAD2:
            *codepoint = byte & 0x1fu;
            break;
        case U8_LEAD3_E0:
        case U8_LEAD3:
        case U8_LEAD3_ED:
            *codepoint = byte & 0x0fu;
            break;
        // Takes the four-byte leads. Stray continuation and invalid bytes also come here, but the
        // table rejects them, so the value they leave is not to be used.
        default:
            *codepoint = byte & 0x07u;
            break;
        }
    } else if (*state != FONTSTASH_UTF8_REJECT) {
        *codepoint = (*codepoint << 6) | (byte & 0x3fu);
    }
    // Guards the table row, since the state is held by the caller; a number out of range is
    // treated as a rejection. Once rejected, the state stays so until the caller sets it back to
    // accept.
    if (*state < U8S_STATES)
        *state = UTF8.next[*state][cls];
    else
        *state = FONTSTASH_UTF8_REJECT;
    return *state;
}

} // namespace qm
