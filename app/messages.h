// Operator messages, prompts and progress reports, on the console, in a progress
// window or to a calling program's channel.
#pragma once

#include "base/types.h"

inline constexpr u32 WM_USER = 1024;
inline constexpr u32 WM_IMG_PROGRESS = WM_USER + 100;
inline constexpr u32 WM_IMG_STATUS = WM_USER + 101;
inline constexpr u32 WM_IMG_STATUS2 = WM_USER + 102;
inline constexpr u32 WM_IMG_DONE = WM_USER + 110;

extern u16 wDebugLevel;

// Writes to the debug output when level is at most wDebugLevel; cut at 1023 characters.
void DebugPrint(u16 level, const wchar_t* format, ...);
// Window 0: the console, unchanged. Otherwise WM_IMG_STATUS, delivered synchronously.
void ShowStatus(WindowHandle window, const wchar_t* format, ...);
// Window 0: the console. Otherwise a message box with an OK button.
void ShowError(WindowHandle window, const wchar_t* format, ...);
// Plain console output, whatever window the run has.
void ConsolePrint(const wchar_t* format, ...);
// The restore's confirmation: true to proceed.
bool ConfirmRestore(WindowHandle window);
// The reboot notice: always true.
bool PromptReboot(WindowHandle window);

// Delivers a window message: sent (waits until handled) or posted.
void SendImgMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam);

// done x 100 / total, truncated, without wrapping; 100 when total is 0.
u32 ProgressPercent(u64 done, u64 total);
// Reports a percentage: WM_IMG_PROGRESS to a window, "\r%d%% completed." on the console.
void ReportProgress(WindowHandle window, u32 percent);
