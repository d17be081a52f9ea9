#pragma once
// The DecodeImage exchange with the image thread as the GPU side speaks it: message 3300, the
// request's fields (file, uuid, texture limit, one flag per level, the histogram flag) and the
// reply's resource ids (one per level produced, the histogram's).

#include "qm/core/base.h"

namespace qm::decodemsg {

constexpr u16 DecodeImage = 3300;
constexpr u16 ImageFilename = 3300;
constexpr u16 ImageUUID = 3301;
constexpr u16 LoadTexture0 = 3302; // + level, levels 0 to 8
constexpr u16 GenerateHistogram = 3311;
constexpr u16 TextureID0 = 3312; // + level
constexpr u16 HistogramID = 3321;
constexpr u16 MaxTextureSize = 3322;

} // namespace qm::decodemsg
