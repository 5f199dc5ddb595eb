// The Linux host's windows: the program's own windows (none yet: no window can be
// created), message boxes, threads, and console output.

#include <cstdio>
#include <thread>

#include "platform/linux_platform.h"
#include "platform/text_format.h"

void LinuxPlatform::ConsoleWrite(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    fflush(stdout);
}

bool LinuxPlatform::IsOwnWindow(WindowHandle /*window*/) { return false; }

void LinuxPlatform::SendWindowMessage(WindowHandle, u32, std::uintptr_t, std::intptr_t) {}

void LinuxPlatform::PostWindowMessage(WindowHandle, u32, std::uintptr_t, std::intptr_t) {}

int LinuxPlatform::MessageBox(WindowHandle, const wchar_t*, const wchar_t*, u32) { return 0; }

bool LinuxPlatform::StartThread(void (*routine)(void*), void* argument) {
    std::thread(routine, argument).detach();
    return true;
}
