// The checks of lumplg validate that call into a plug-in; each runs inside the child process
// of RunInChild and reports its results there.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "platform/com_types.h"

namespace lumplg {

enum class PluginKind { kEvent, kData };

struct ClassUnderTest {
  CLSID clsid;
  PluginKind kind;
  std::u16string pluginPath;  // the base of the plug-ins' data folders
  std::u16string folder;      // its data folder, made before the checks
};

// An HRESULT as the reports print it: 0x80004005.
std::string Hex(HRESULT hr);

// "descriptions": GetInfo and GetStatus.
void CheckDescriptions(const ClassUnderTest& plugin, const ChildReport& report);

// One recording through the whole lifecycle with every reply checked; the checks it reports.
const std::vector<std::string>& RecordingChecks();
void CheckRecording(const ClassUnderTest& plugin, double seconds, const ChildReport& report);

// "host recording": one recording of the plug-in alone through the host's own classes, as
// lumplg record makes it, into out; it must end complete, with nothing lost. What the
// recording prints on stderr goes to out + ".log".
void CheckHostRecording(const ClassUnderTest& plugin, double seconds, const std::string& out,
                        const ChildReport& report);

// What a host may do wrong; each check in a process of its own.
const std::vector<std::string>& MisuseChecks();
void CheckMisuse(const ClassUnderTest& plugin, const std::string& check, const ChildReport& report);

}  // namespace lumplg
