#include "app/progress_window.h"

// The console is the only channel this host offers so far: no window can be created.
WindowHandle StartProgressWindow(void* /*instance*/) {
    return 0;
}
