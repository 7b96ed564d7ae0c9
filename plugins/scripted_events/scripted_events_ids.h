// How the Scripted Events sample plug-in is registered.
#pragma once

#include "platform/com_types.h"

// {B918B8E7-5578-40CA-AF6F-8361188309FD}
constexpr CLSID CLSID_ScriptedEvents = {
    0xB918B8E7, 0x5578, 0x40CA, {0xAF, 0x6F, 0x83, 0x61, 0x18, 0x83, 0x09, 0xFD}};
// The ending .1 is the version in this ProgID; the one below leaves it out, so clients can name
// the class without a version.
inline constexpr char16_t kScriptedEventsProgId[] = u"Samples.ScriptedEvents.1";
inline constexpr char16_t kScriptedEventsIndependentProgId[] = u"Samples.ScriptedEvents";
inline constexpr char16_t kScriptedEventsClassName[] = u"Scripted Events";
