// The Linux host's windows: the program's own windows and message boxes through the
// window system on the controlling terminal, threads, and console output, which the
// window system holds back while a window owns the terminal.

#include <string>
#include <thread>

#include "platform/linux_platform.h"
#include "base/text_format.h"
#include "platform/window_system.h"

void LinuxConsole::Write(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    WsWriteConsole(bytes.data(), bytes.size());
}

bool LinuxTerminalUi::IsOwnWindow(WindowHandle window) {
    return WsIsWindow(window);
}

void LinuxTerminalUi::SendWindowMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
    WsSendMessage(window, message, wParam, lParam);
}

void LinuxTerminalUi::PostWindowMessage(WindowHandle window, u32 message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
    WsPostMessage(window, message, wParam, lParam);
}

int LinuxTerminalUi::MessageBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                              u32 type) {
    return WsMessageBox(owner, text, title, type);
}

bool LinuxTerminalUi::StartThread(void (*routine)(void*), void* argument) {
    std::thread(routine, argument).detach();
    return true;
}
