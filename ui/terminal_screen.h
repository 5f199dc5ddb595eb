// The terminal the window system draws on: the grid of cells it draws into, and the
// one place that knows how a grid reaches the controlling terminal and how the
// terminal's keys come back. The build links terminal_curses.cpp when ncurses is
// there and terminal_none.cpp, which has no terminal to offer, when it is not.
//
// Every routine but TerminalBuiltIn and TerminalRestoreConsole is called with the
// window system's lock held.
#pragma once

#include "base/types.h"

enum : u8 { ATTR_REVERSE = 1, ATTR_BOLD = 2 };

struct Cell {
    wchar_t ch;
    u8 attr;
};

// Characters of the grid that the terminal draws with its line-drawing set.
inline constexpr wchar_t BOX_H = L'\x2500';
inline constexpr wchar_t BOX_V = L'\x2502';
inline constexpr wchar_t BOX_TL = L'\x250C';
inline constexpr wchar_t BOX_TR = L'\x2510';
inline constexpr wchar_t BOX_BL = L'\x2514';
inline constexpr wchar_t BOX_BR = L'\x2518';
inline constexpr wchar_t BAR_FULL = L'\x2588';
inline constexpr wchar_t BAR_EMPTY = L'\x2591';

// False in a build that cannot draw on a terminal at all.
bool TerminalBuiltIn();

// Opens the controlling terminal (/dev/tty) for drawing and leaves it to the console
// until the first TerminalShow. False when there is no terminal, no TERM, or the
// terminal cannot place the cursor.
bool TerminalOpen();
// The size the terminal library assumes, in cells.
void TerminalLibrarySize(int* cols, int* rows);
// The tty's size as the kernel reports it, when it is known and differs from
// cols x rows; the terminal library is then resized to it.
bool TerminalNewSize(int cols, int rows, int* newCols, int* newRows);
// The next show redraws every cell instead of the changed ones only.
void TerminalRedrawAll();
// Takes the terminal from the console if it has not yet, and shows the grid on it.
void TerminalShow(const Cell* grid, int cols, int rows);
// Gives the terminal back to the console as it was.
void TerminalRelease();
// Gives the terminal back to the console as it was when it was opened (the normal
// screen, a visible cursor, plain attributes, the tty's modes) while the program's
// picture is shown; nothing otherwise. For a process that ends without the window
// system: it takes no lock, leaves the terminal library alone and makes only
// async-signal-safe calls, so a signal handler may call it. For the ending process
// only: TerminalShow draws nothing after it.
void TerminalRestoreConsole();
// Throws away the keys typed so far.
void TerminalFlushInput();
// The descriptor to wait on for keys; -1 without one.
int TerminalInputFd();

enum class TerminalEvent { None, Key, Resized };
// What the terminal holds next: a key, as a virtual key (VK_ of window_system.h,
// WS_KEY_SHIFT with Shift) and its character (0 for none); a change of size, which
// TerminalLibrarySize then tells; or nothing. Keys that mean nothing to a window are
// passed over.
TerminalEvent TerminalReadKey(u32* virtualKey, wchar_t* character);
