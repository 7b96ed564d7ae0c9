// How the Synthetic Signals sample plug-in is registered.
#pragma once

#include "platform/com_types.h"

// {F8D60578-F23D-4FAB-AD6B-64CD142C512E}
constexpr CLSID CLSID_SyntheticSignals = {
    0xF8D60578, 0xF23D, 0x4FAB, {0xAD, 0x6B, 0x64, 0xCD, 0x14, 0x2C, 0x51, 0x2E}};
// This ProgID ends in a version number; the one below leaves it out, so a client can name the
// class without choosing a version.
inline constexpr char16_t kSyntheticSignalsProgId[] = u"Samples.SyntheticSignals.1";
inline constexpr char16_t kSyntheticSignalsIndependentProgId[] = u"Samples.SyntheticSignals";
inline constexpr char16_t kSyntheticSignalsClassName[] = u"Synthetic Signals";
