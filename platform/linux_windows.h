// The Linux host's terminal UI: the program's windows and message boxes through the
// window system on the controlling terminal, each window thread a thread of its own.
#pragma once

#include "platform/terminal_ui.h"

class LinuxTerminalUi : public TerminalUi {
  public:
    bool OpenTerminal() override;
    bool StartThread(void (*routine)(void*), void* argument) override;
    bool IsOwnWindow(WindowHandle window) override;
    void Send(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override;
    void Post(WindowHandle window, u32 message, std::uintptr_t wParam,
              std::intptr_t lParam) override;
    BoxAnswer ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                      BoxButtons buttons) override;
};
