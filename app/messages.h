// Operator messages and prompts, on the console, in a progress window or to a
// calling program's channel, by the run's window handle.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/types.h"
#include "platform/terminal_ui.h"

inline constexpr u32 WM_USER = 1024;
inline constexpr u32 WM_IMG_PROGRESS = WM_USER + 100;
inline constexpr u32 WM_IMG_STATUS = WM_USER + 101;
inline constexpr u32 WM_IMG_STATUS2 = WM_USER + 102;
inline constexpr u32 WM_IMG_DONE = WM_USER + 110;

extern u16 wDebugLevel;

// Writes to the debug output when level is at most wDebugLevel; cut at 1023 characters.
void DebugPrint(u16 level, const wchar_t* format, ...);
void DebugPrintV(u16 level, const wchar_t* format, va_list args);
// Window 0: the console, unchanged. Otherwise WM_IMG_STATUS, delivered synchronously.
void ShowStatus(WindowHandle window, const wchar_t* format, ...);
// Window 0: the console. Otherwise a message box with an OK button.
void ShowError(WindowHandle window, const wchar_t* format, ...);
// The restore's confirmation: true to proceed. windowed ("-w") asks in a message
// box owned by the window, otherwise on the console.
bool ConfirmRestore(WindowHandle window, bool windowed);
// The reboot notice, in a box or on the console as for ConfirmRestore: always true.
bool PromptReboot(WindowHandle window, bool windowed);

// Delivers a window message (nothing for window 0).
void SendImgMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam);
