// The program's small window system: dialogs made from templates, static text and
// progress-bar controls, modal message boxes, and per-thread message queues, drawn
// on the controlling terminal (ui/terminal_screen.h).
//
// The screen is measured in character cells: one cell is 4 horizontal and 8
// vertical dialog units. Window handles start at 0x10000, so that they are never
// taken for a calling program's descriptor. Each window belongs to the thread that
// created it; its messages are handled on that thread. While any window is shown,
// the window system owns the terminal: console output is held and printed when the
// last window has gone.
//
// A headless screen of a given size serves tests: everything is laid out and drawn
// into a character grid that tests read, and keys come from a script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "platform/terminal_ui.h"
#include "resources/dialog_template.h"

inline constexpr u32 WM_NULL = 0x0000;
inline constexpr u32 WM_SETTEXT = 0x000C;  // lParam: the new text
inline constexpr u32 WM_CLOSE = 0x0010;
inline constexpr u32 WM_QUIT = 0x0012;
// wParam: the virtual key; lParam: its character in the low 16 bits (0 for none),
// WS_KEY_SHIFT with Shift.
inline constexpr u32 WM_KEYDOWN = 0x0100;
inline constexpr u32 WM_CHAR = 0x0102;  // wParam: the character
inline constexpr u32 WM_INITDIALOG = 0x0110;
inline constexpr u32 PBM_SETPOS = 0x0402;  // WM_USER + 2: wParam the new position; the old one
inline constexpr u32 PBM_GETPOS = 0x0408;  // WM_USER + 8: the position

inline constexpr u32 VK_TAB = 0x09;
inline constexpr u32 VK_RETURN = 0x0D;
inline constexpr u32 VK_ESCAPE = 0x1B;
inline constexpr u32 VK_LEFT = 0x25;
inline constexpr u32 VK_UP = 0x26;
inline constexpr u32 VK_RIGHT = 0x27;
inline constexpr u32 VK_DOWN = 0x28;
inline constexpr u32 WS_KEY_SHIFT = 0x10000;

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

inline constexpr WindowHandle HWND_TOP = 0;
inline constexpr WindowHandle HWND_TOPMOST = static_cast<WindowHandle>(-1);
inline constexpr u32 SWP_NOSIZE = 0x0001;
inline constexpr u32 SWP_NOMOVE = 0x0002;
inline constexpr u32 SWP_NOZORDER = 0x0004;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

inline constexpr u32 ICC_PROGRESS_CLASS = 0x20;
inline constexpr int THREAD_PRIORITY_NORMAL = 3;  // of 0 (highest) to 7

// The buttons and answers of message boxes are those of platform/terminal_ui.h.

struct WsRect {
    int left;
    int top;
    int right;
    int bottom;
};

struct WsMessage {
    WindowHandle hwnd;
    u32 message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// The common-controls initialisation record: its size (8), then the ICC_ flags.
struct InitCommonControlsRecord {
    u32 dwSize;
    u32 dwICC;
};

// true for a message the procedure handled.
using WsDialogProc = bool (*)(WindowHandle dialog, u32 message, std::uintptr_t wParam,
                              std::intptr_t lParam);

// ---- The screen ------------------------------------------------------------

// Opens the controlling terminal (/dev/tty) for drawing, unless a screen is open
// already. False when there is no terminal or ncurses cannot drive it.
bool WsOpenScreen();
// Tests: a screen of cols x rows cells that draws only into the grid of WsScreenText
// and takes its keys from WsQueueKeys. Opened before any window and instead of the
// terminal, which is then never touched.
void WsOpenHeadless(int cols, int rows);
// Tests: changes the headless screen's size, as a terminal resize does.
void WsResizeHeadless(int cols, int rows);
// Tests: destroys every window, empties every queue and closes the headless screen.
void WsCloseHeadless();
// What the screen shows now, one string of cols characters per row.
std::vector<std::wstring> WsScreenText();
// Tests: keys for the headless screen, read by the thread whose window has the
// focus. With thenEnd, the input ends after them: an open message box answers 0.
void WsQueueKeys(const std::vector<u32>& virtualKeys, bool thenEnd);
// Tests: the console text the headless screen held and then released, taken away.
std::string WsTakeReleasedConsoleText();

// Writes bytes to standard output at once, or, while a window owns the terminal,
// keeps them and writes them when the last window has gone (or the process exits).
void WsWriteConsole(const char* bytes, std::size_t count);

// SM_CXSCREEN or SM_CYSCREEN: the screen's width or height in cells; 0 without one.
int WsGetSystemMetrics(int index);

// ---- Windows ---------------------------------------------------------------

// Registers the control classes named by record->dwICC (ICC_PROGRESS_CLASS: the
// progress bar). False for a record whose size is not 8.
bool WsInitCommonControls(const InitCommonControlsRecord* record);

// A modeless dialog from a template (see resources/dialog_template.h) owned by this
// thread: the dialog and its controls are created, proc receives WM_INITDIALOG,
// and a WS_VISIBLE dialog is shown. 0 when the template cannot be read, a control's
// class is unknown or not registered, or no screen is open.
WindowHandle WsCreateDialogIndirect(const u8* bytes, u32 size, WindowHandle owner,
                                    WsDialogProc proc);

bool WsIsWindow(WindowHandle window);
bool WsIsWindowVisible(WindowHandle window);
// The window's outer rectangle in screen cells.
bool WsGetWindowRect(WindowHandle window, WsRect* rect);
// The window's extended style; WS_EX_TOPMOST while it stays above other windows.
u32 WsGetWindowExStyle(WindowHandle window);
// Moves and sizes a top-level window and places it in the stacking order:
// HWND_TOPMOST keeps it above every window that is not topmost.
bool WsSetWindowPos(WindowHandle window, WindowHandle insertAfter, int x, int y, int cx, int cy,
                    u32 flags);
bool WsShowWindow(WindowHandle window, int command);
// Draws the screen now.
bool WsUpdateWindow(WindowHandle window);
WindowHandle WsGetDlgItem(WindowHandle dialog, int id);
bool WsSetDlgItemText(WindowHandle dialog, int id, const wchar_t* text);
// Copies the window's text into buffer (count characters with the terminating
// zero); the number of characters copied.
int WsGetWindowText(WindowHandle window, wchar_t* buffer, int count);
std::intptr_t WsSendDlgItemMessage(WindowHandle dialog, int id, u32 message, std::uintptr_t wParam,
                                   std::intptr_t lParam);
// Ends a modeless dialog: it is hidden and receives no further messages; its handle
// stays valid (a message box may still be owned by it).
bool WsEndDialog(WindowHandle dialog, std::intptr_t result);
// Sets this thread's scheduling level, 0 (highest) to 7; THREAD_PRIORITY_NORMAL is
// the level every thread starts with.
bool WsSetThreadPriority(int level);

// ---- Messages --------------------------------------------------------------

// Delivers a message and returns the window's answer. A window of another thread
// handles it on that thread while the caller waits. 0 for a window that does not
// exist; a message to an ended dialog is dropped.
std::intptr_t WsSendMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                            std::intptr_t lParam);
// Queues a message for the window's thread and returns at once.
bool WsPostMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam);
// Asks this thread's message loop to end once nothing else is waiting for it.
void WsPostQuitMessage();
// Waits for this thread's next message, handling messages sent from other threads
// on the way and reading the keyboard while this thread's window has the focus.
// False for WM_QUIT.
bool WsGetMessage(WsMessage* message);
// As WsGetMessage without waiting: false when nothing is waiting.
bool WsPeekMessage(WsMessage* message);
// Queues WM_CHAR for a WM_KEYDOWN that carries a character; true when it did.
bool WsTranslateMessage(const WsMessage* message);
// Hands a message to its window; the window's answer.
std::intptr_t WsDispatchMessage(const WsMessage* message);

// ---- Message boxes -----------------------------------------------------------

// A modal box with the text, the title in its caption and the buttons. Tab and the
// arrow keys move between the buttons, Enter presses one, Escape answers Cancel (Ok
// for a box with Ok alone). A box owned by another thread's window runs on that
// thread while the caller waits; any other box runs on the calling thread.
// BoxAnswer::None when no box can be shown or the terminal's input ends.
BoxAnswer WsMessageBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                       BoxButtons buttons);
