// The window system's own records and the routines its files share; what the window
// system promises is in ui/window_system.h. One lock guards all of it and every
// call into the terminal: a routine whose name ends in Locked expects its caller to
// hold that lock.
//
//   window_screen.cpp  the screen: terminal or headless grid, repainting, held console text
//   window_draw.cpp    layout and drawing into the grid
//   window_queue.cpp   each thread's message queue, the keyboard, message delivery
//   window_system.cpp  dialogs, controls and their placement
//   window_box.cpp     modal message boxes
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ui/terminal_screen.h"
#include "ui/window_system.h"

namespace ws {

enum class WindowKind { Dialog, Static, Progress, MessageBox };

struct ThreadQueue;

struct Window {
    WindowHandle handle = 0;
    WindowKind kind = WindowKind::Dialog;
    WindowHandle parent = 0;  // the dialog of a control
    WindowHandle owner = 0;
    ThreadQueue* thread = nullptr;
    int id = 0;
    u32 style = 0;
    u32 exStyle = 0;
    WsRect rect{};  // screen cells; for a control, cells of its dialog's client area
    std::wstring text;
    bool visible = false;
    WsDialogProc proc = nullptr;
    bool ended = false;
    int position = 0;  // progress bar, 0..100
    // Message box.
    std::wstring title;
    BoxButtons buttons = BoxButtons::Ok;
    int focus = 0;  // the button that Enter presses
    BoxAnswer answer = BoxAnswer::None;
    bool answered = false;
};

struct SentMessage {
    WsMessage message;
    std::intptr_t result = 0;
    bool done = false;
};

struct ThreadQueue {
    std::deque<WsMessage> posted;
    std::deque<SentMessage*> sent;
    bool quit = false;
    int wakeRead = -1;
    int wakeWrite = -1;
};

enum class ScreenKind { None, Terminal, Headless };

// The window system's own message, never seen by procedures: lParam is a BoxRequest
// for a box to run on the receiving window's thread.
inline constexpr u32 WM_RUN_MESSAGE_BOX = 0x7F01;
inline constexpr int FULL_RANGE = 100;
inline constexpr WindowHandle FIRST_HANDLE = 0x10000;

struct BoxRequest {
    const wchar_t* text;
    const wchar_t* title;
    BoxButtons buttons;
};

struct System {
    // Guards everything below and every call into the terminal.
    std::mutex lock;
    std::condition_variable sentDone;
    std::map<WindowHandle, std::unique_ptr<Window>> windows;  // in creation order
    std::vector<WindowHandle> zorder;                         // top-level, bottom first
    WindowHandle nextHandle = FIRST_HANDLE;
    std::set<ThreadQueue*> queues;
    bool progressClass = false;

    ScreenKind screen = ScreenKind::None;
    int cols = 0;
    int rows = 0;
    std::vector<Cell> grid;
    bool owned = false;                        // a window is shown: console output is held
    bool inputEnded = false;                   // the terminal hung up, or the key script ran out
    bool closed = false;                       // the process is exiting: draw nothing more
    const ThreadQueue* focusThread = nullptr;  // the thread that reads the keyboard
    std::string held;
    std::string released;  // headless: what was held and then let go

    // Headless keyboard.
    std::deque<u32> keys;
    bool keysEnd = false;
};

System& Sys();
using Lock = std::unique_lock<std::mutex>;

Window* FindLocked(WindowHandle handle);

// ---- window_screen.cpp -------------------------------------------------------------

// Opens the controlling terminal as the screen.
bool OpenTerminalLocked(System& s);
// Draws every shown window, bottom first, and takes the terminal for the program
// while any is shown; gives it back, with the held console text, when none is.
void RepaintLocked();
// A new screen size moves every top-level window with the screen's centre.
void ScreenResizedLocked(System& s, int cols, int rows);
// The shown window on top, which has the focus; 0 for none.
WindowHandle FocusWindowLocked(const System& s);
// Whether the window with the focus belongs to the thread of queue.
bool HasFocusLocked(const System& s, const ThreadQueue* queue);

// ---- window_draw.cpp ---------------------------------------------------------------

// Dialog units to cells, each edge rounded to the nearest cell.
int CellX(int units);
int CellY(int units);
// The window's rectangle in screen cells.
WsRect ScreenRectLocked(const Window& w);
void DrawDialogLocked(System& s, const Window& dialog);
// Lays the box out on the screen (its rect) and draws it.
void DrawBoxLocked(System& s, Window* box);
// The labels of a box's buttons, left to right.
std::vector<std::wstring> BoxButtonLabels(BoxButtons buttons);

// ---- window_queue.cpp --------------------------------------------------------------

// This thread's queue, made on first use.
ThreadQueue* CurrentQueueLocked();
// This thread's queue; nullptr while it has none.
ThreadQueue* ThisThreadQueue();
void Wake(ThreadQueue* queue);
void WakeAllLocked();

enum class Next { Message, Quit, Empty, InputEnded };
// The next message of this thread. Sent messages are handled on the way; keys are
// read while this thread has the focus; WM_QUIT from WsPostQuitMessage comes only
// when nothing else is waiting.
Next NextMessage(WsMessage* out, bool wait, bool stopAtInputEnd);

// ---- window_system.cpp -------------------------------------------------------------

// Enters a window for this thread and places a top-level one in the stacking order.
WindowHandle NewWindowLocked(std::unique_ptr<Window> w);
// Removes a window and its controls.
void DestroyWindowLocked(WindowHandle handle);
// A control's answer to a message.
std::intptr_t ControlMessageLocked(Window* control, const WsMessage& m);

// ---- window_box.cpp ----------------------------------------------------------------

// A box's answer to a message.
std::intptr_t BoxMessageLocked(Window* box, const WsMessage& m);
// Runs a box on this thread until it is answered.
BoxAnswer RunMessageBoxHere(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                            BoxButtons buttons);

}  // namespace ws
