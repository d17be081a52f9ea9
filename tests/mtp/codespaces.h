#pragma once
// Short names of the code spaces the name and value-text tables are kept by: the PTP standard's and
// each vendor extension's.

#include "qm/core/enums.h"

namespace qm::test::spaces {

constexpr u8 STANDARD = MTPPROTOCOL_Standard;
constexpr u8 CANON = MTPPROTOCOL_Canon;
constexpr u8 FUJIFILM = MTPPROTOCOL_Fujifilm;
constexpr u8 NIKON = MTPPROTOCOL_Nikon;
constexpr u8 SONYALPHA = MTPPROTOCOL_SonyAlpha;
constexpr u8 SONYUMC = MTPPROTOCOL_SonyUMC;
constexpr u8 SIGMAFP = MTPPROTOCOL_SigmaFP;
constexpr u8 NUM_SPACES = 7;

} // namespace qm::test::spaces
