#pragma once
// The photo information texts that the preview, the filmstrip, the photo browser and the dashboard
// show under a photo: its size and format, and a one-line summary of its exposure. Plain functions
// over the caller's strings; any thread.

#include "qm/core/enums.h"
#include "qm/core/string.h"

namespace qm {

// "<width> x <height> <format name>", e.g. "6000 x 4000 JPEG"; a format value without a name gives an
// empty name.
void photoinfo_format_size(String& out, u32 width, u32 height, ImageFormat format);

// The exposure summary: "<shutter> sec", "f/<aperture>", "ISO <iso>" and "<focal> mm", joined by three
// spaces and skipping empty parts. The unit or prefix is added to the shutter speed, the aperture and
// the focal length only when the text starts with a digit (so "Bulb" stays as it is), and to any ISO
// text that is not empty ("ISO Auto"). Four empty inputs give the empty text.
void photoinfo_format_exposure(String& out, const string_t& shutterSpeed, const string_t& aperture,
                               const string_t& iso, const string_t& focalLength);

} // namespace qm
