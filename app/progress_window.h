// The program's own progress window: a dialog on a thread of its own, driven by the
// WM_IMG_* messages (app/messages.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "base/types.h"
#include "platform/terminal_ui.h"

// Starts the progress window's thread and waits, 100 ms at a time, for the handle
// it publishes. 0 when no window can be drawn here (no terminal) or the thread
// published none within a few seconds; the run then uses the console.
WindowHandle StartProgressWindow();

// The window thread: creates the dialog IDD_PROGRESS, stores its handle in
// *phWndProgress (nothing when it could not be created) and runs the message loop
// until the thread's queue receives WM_QUIT.
void ProgressWindowThread(std::atomic<WindowHandle>* phWndProgress);

// The dialog's procedure: true for the messages it handles (the initialisation,
// WM_IMG_PROGRESS, WM_IMG_STATUS, WM_IMG_STATUS2, WM_IMG_DONE, WM_CLOSE).
bool ProgressDialogProc(WindowHandle hDlg, u32 message, std::uintptr_t wParam,
                        std::intptr_t lParam);

struct WindowOrigin {
    int x;
    int y;
};

// Where a window of the given size stands centred on the screen: each half
// truncated before the difference is taken.
WindowOrigin CentredOrigin(int screenWidth, int screenHeight, int windowWidth, int windowHeight);
