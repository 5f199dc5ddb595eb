// The terminal UI: the program's own progress window and its message boxes, drawn on
// the controlling terminal. A window lives on the thread that made it and handles its
// messages there, so the thread that runs the job reaches it only through Send and
// Post. A window number that is not one of these windows is not drawn here (it is a
// calling program's channel, or 0 for none). The program reaches it as Host().ui
// (platform/host.h).
#pragma once

#include <cstdint>

#include "base/types.h"

// A window that receives progress messages: the program's own window, or a number
// that is none of them and names a calling program's descriptor (CallerDescriptor,
// platform/console.h). 0 means the console.
using WindowHandle = std::uintptr_t;

// The buttons of a message box.
enum class BoxButtons { Ok, OkCancel };

// The button that closed a box; None when no box could be shown or the terminal's
// input ended while it was open.
enum class BoxAnswer { None, Ok, Cancel };

class TerminalUi {
  public:
    virtual ~TerminalUi() = default;

    // Takes the controlling terminal for drawing, unless it is taken already. False
    // when there is no terminal to draw on; no window can be made then.
    virtual bool OpenTerminal() = 0;
    // Runs routine(argument) on a thread of its own, for a window to live on. False
    // when no thread could be started.
    virtual bool StartThread(void (*routine)(void*), void* argument) = 0;

    // True for one of the program's own windows.
    virtual bool IsOwnWindow(WindowHandle window) = 0;
    // Hands a message to the window and returns once the window's thread has handled
    // it, so lParam may point at the sender's own buffer. Nothing for a window that
    // is not the program's, or has ended.
    virtual void Send(WindowHandle window, u32 message, std::uintptr_t wParam,
                      std::intptr_t lParam) = 0;
    // Queues a message for the window's thread and returns at once.
    virtual void Post(WindowHandle window, u32 message, std::uintptr_t wParam,
                      std::intptr_t lParam) = 0;

    // A modal box with the text, the title in its caption and the buttons; returns
    // when the operator has closed it. A box over one of the program's windows is
    // drawn by that window's thread while the caller waits; any other box is drawn
    // by the caller's thread, on the terminal if one can be had.
    virtual BoxAnswer ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                              BoxButtons buttons) = 0;
};
