#pragma once
// The text module's part of the renderer context's life: what creation, deletion and the end of a
// frame call.

#include "qm/vg/vgcontext.h"

namespace qm {

// The font stash every context owns: a 512 × 512 atlas.
constexpr s32 NVG_INITIAL_FONT_ATLAS = 512;

// After renderFlush: the font image the frame ended with moves to slot 0, smaller ones are deleted,
// and others as large are kept for the next growth.
void nvg_text_end_frame(NVGcontext* ctx);

} // namespace qm
