// The program's own progress window.
#pragma once

#include "platform/types.h"

// Starts the progress window's thread and waits for its handle; 0 when no window
// can be created on this host.
WindowHandle StartProgressWindow(void* instance);
