/*
 * Defines the virtual destructor out of line, in the library that exports the class.
 */
#include "host/general/critical_section.h"

KCGenCriticalSection::~KCGenCriticalSection() = default;
