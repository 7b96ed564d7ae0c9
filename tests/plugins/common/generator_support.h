// The parts of the shared generator that do not depend on the kind's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "com/plugin_interfaces.h"
#include "plugins/common/behaviour.h"

namespace test_server {

// A call log line: "Notify(2)", "LoadSettings(/tmp/folder)", "LoadSettings(null)".
std::string CallEntry(std::string_view method, int code);
std::string CallEntry(std::string_view method, const char16_t* folder);

HRESULT Describe(const Behaviour& behaviour, KACPlgDescription* description);

// Segfaults or aborts when the behaviour says so for call, else takes the memory it says for
// good (kept reachable, so that a leak checker at exit does not end the process otherwise).
void EndOrSwellProcess(const Behaviour& behaviour, const Call& call);

// The text of behaviour.txt in folder, empty when there is none; nothing when it is malformed.
std::optional<std::string> ReadBehaviourFile(const std::u16string& folder);

// saved.txt in folder, so that a test sees that a save happened.
HRESULT WriteSavedMarker(const char16_t* folder);

// stats.txt in folder: "delivered=<n>" and the call log of class index, for a test whose host
// runs in another process.
void WriteStats(const std::u16string& folder, std::uint8_t index);

}  // namespace test_server
