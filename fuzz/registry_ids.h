// The classes, categories and ProgIDs that the registry seeds hold and the registry target
// asks for, so that a damaged file's rows are still found by the lookups.
#pragma once

#include "com/plugin_interfaces.h"
#include "platform/com_types.h"

namespace lum_fuzz {

constexpr CLSID kSeedClasses[] = {
    {0x1F0A0001, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {0x1F0A0002, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}},
    {0x1F0A0003, 0x0003, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
};
constexpr const char16_t* kSeedProgIds[] = {u"Lum.FuzzSeed.1", u"Lum.FuzzSeed", u"Lum.Other.2"};
constexpr CATID kSeedCategories[] = {CATID_LumExternalEventGenerators,
                                     CATID_LumExternalDataGenerators};
// Registered by the target's write: a class no seed has.
constexpr CLSID kWrittenClass = {
    0x1F0A00FF, 0x00FF, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}};
// Where every server path of the seeds points: no file, so nothing can ever be loaded.
constexpr const char* kMissingServer = "/nonexistent/lum-fuzz/server.so";

}  // namespace lum_fuzz
