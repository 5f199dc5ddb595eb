// The Linux host's windows: the terminal UI over the window system on the controlling
// terminal, threads, and console output, which the window system holds back while a
// window owns the terminal.

#include <string>
#include <thread>

#include "base/text_format.h"
#include "host/linux_platform.h"
#include "ui/window_system.h"

void LinuxConsole::Write(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    WsWriteConsole(bytes.data(), bytes.size());
}

bool LinuxTerminalUi::OpenTerminal() {
    return WsOpenScreen();
}

bool LinuxTerminalUi::StartThread(void (*routine)(void*), void* argument) {
    std::thread(routine, argument).detach();
    return true;
}

bool LinuxTerminalUi::IsOwnWindow(WindowHandle window) {
    return WsIsWindow(window);
}

void LinuxTerminalUi::Send(WindowHandle window, u32 message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
    WsSendMessage(window, message, wParam, lParam);
}

void LinuxTerminalUi::Post(WindowHandle window, u32 message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
    WsPostMessage(window, message, wParam, lParam);
}

BoxAnswer LinuxTerminalUi::ShowBox(WindowHandle owner, const wchar_t* text, const wchar_t* title,
                                   BoxButtons buttons) {
    return WsMessageBox(owner, text, title, buttons);
}
