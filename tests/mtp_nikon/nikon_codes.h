#pragma once
// The Nikon operation and property codes the tests of this folder share.

#include "qm/core/base.h"

namespace qm::test {

constexpr u16 OP_StartLiveView = 0x9201;
constexpr u16 OP_InitiateCaptureRecInMedia = 0x9207;
constexpr u16 PROP_RecordingMedia = 0xD10B;

} // namespace qm::test
