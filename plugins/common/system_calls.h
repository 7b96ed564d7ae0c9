// The few system calls of the sample plug-ins; system_calls.cpp or system_calls_windows.cpp,
// as CMake chooses. RunEditor (editor.h) lives there too.
#pragma once

#include <cstdint>

namespace lum_samples {

// Both stdin and stdout are a terminal.
bool StdioIsTerminal();

// This process's id, for file names that must differ between processes.
std::uint32_t CurrentProcessId();

}  // namespace lum_samples
