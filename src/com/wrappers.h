// The exported wrappers of both plug-in kinds.
#pragma once

#include "com/wrapper_edg.h"
#include "com/wrapper_eeg.h"
