// The terminal of a build without ncurses: there is none to draw on, so the window
// system never opens one and the run carries on with the console. The headless
// screen of the tests needs no terminal and works as in any other build.
#include "ui/terminal_screen.h"

bool TerminalBuiltIn() {
    return false;
}

bool TerminalOpen() {
    return false;
}

void TerminalLibrarySize(int* cols, int* rows) {
    *cols = 0;
    *rows = 0;
}

bool TerminalNewSize(int /*cols*/, int /*rows*/, int* /*newCols*/, int* /*newRows*/) {
    return false;
}

// Never opened: nothing below is ever asked for.
void TerminalRedrawAll() {}

void TerminalShow(const Cell* /*grid*/, int /*cols*/, int /*rows*/) {}

void TerminalRelease() {}

void TerminalRestoreConsole() {}

void TerminalFlushInput() {}

int TerminalInputFd() {
    return -1;
}

TerminalEvent TerminalReadKey(u32* /*virtualKey*/, wchar_t* /*character*/) {
    return TerminalEvent::None;
}
