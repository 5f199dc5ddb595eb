// Operator messages and prompts, on the console, in a progress window or to a
// calling program's channel, by the run's window handle. Every operator text of the
// program passes through these routines; the reporters (app/reporters.h) call them.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/types.h"
#include "platform/console.h"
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
// The formatted text on the console, unchanged.
void ConsolePrintV(const wchar_t* format, va_list args);
// Window 0: the console, unchanged. Otherwise WM_IMG_STATUS with the text cut at 511
// characters, delivered synchronously.
void ShowStatus(WindowHandle window, const wchar_t* format, ...);
void ShowStatusV(WindowHandle window, const wchar_t* format, va_list args);
// Window 0: the console. The program's own window: a message box with an OK button.
// A calling program's descriptor: an "ERROR" line, and the text on standard error.
void ShowError(WindowHandle window, const wchar_t* format, ...);
void ShowErrorV(WindowHandle window, const wchar_t* format, va_list args);
// The restore's confirmation: true to proceed. windowed ("-w") asks in a message
// box owned by the window, otherwise on the console.
bool ConfirmRestore(WindowHandle window, bool windowed);
// The reboot notice, in a box or on the console as for ConfirmRestore: always true.
bool PromptReboot(WindowHandle window, bool windowed);

// Delivers a window message: sent to the program's own window, one line on a calling
// program's descriptor ("PROGRESS n", "STATUS text", "STATUS2 text", "DONE", with
// backslash, CR and LF escaped), nothing for window 0.
void SendImgMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam);

// The calling program's descriptor that a window number names when it is none of the
// program's own windows: the "pm:" number as the caller gave it.
CallerDescriptor CallerDescriptorOf(WindowHandle window);
