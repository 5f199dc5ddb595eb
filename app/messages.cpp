#include "app/messages.h"

#include <cstdarg>
#include <cwchar>
#include <string>

#include "app/run_options.h"
#include "base/text_format.h"
#include "platform/platform.h"
#include "platform/terminal_ui.h"

u16 wDebugLevel = 1;

namespace {

constexpr int DEBUG_CHARS = 1024;
constexpr int WINDOW_TEXT_CHARS = 512;
constexpr int ANSWER_CHARS = 64;
constexpr int ANSWER_READ_CHARS = 15;

constexpr wchar_t CONFIRM_TITLE[] = L"ZQ Corvale Imaging Tool, Version 3.03.000";
constexpr wchar_t ERROR_TITLE[] = L"ZQ Tavix Thin Client Imaging Tool, Version 3.03.000";

// A text on a calling program's channel: backslash, CR and LF escaped so that
// every message stays one line.
std::string EscapeLine(const wchar_t* text) {
    std::wstring out;
    for (const wchar_t* p = text; *p != 0; ++p) {
        switch (*p) {
            case L'\\':
                out += L"\\\\";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\n':
                out += L"\\n";
                break;
            default:
                out += *p;
        }
    }
    return ToUtf8(out);
}

void WriteCaller(WindowHandle window, const std::string& line) {
    Host().console.CallerLine(static_cast<int>(window), line.c_str());
}

// A modal box owned by the window; BoxAnswer::None when none could be shown. A
// calling program's channel receives error texts as ERROR lines, on standard error too.
BoxAnswer ShowBox(WindowHandle window, const wchar_t* text, const wchar_t* title,
                  BoxButtons buttons) {
    if (window != 0 && !Host().ui.IsOwnWindow(window) && buttons == BoxButtons::Ok) {
        WriteCaller(window, "ERROR " + EscapeLine(text));
        Host().console.Error(text);
        return BoxAnswer::Ok;
    }
    return Host().ui.ShowBox(window, text, title, buttons);
}

}  // namespace

void DebugPrint(u16 level, const wchar_t* format, ...) {
    if (level > wDebugLevel)
        return;
    wchar_t buffer[DEBUG_CHARS];
    va_list ap;
    va_start(ap, format);
    FormatBoundedV(buffer, DEBUG_CHARS, format, ap);
    va_end(ap);
    Host().console.Debug(buffer);
}

void ShowStatus(WindowHandle window, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (window == 0) {
        Host().console.Write(FormatTextV(format, ap).c_str());
    } else {
        wchar_t buffer[WINDOW_TEXT_CHARS];
        FormatBoundedV(buffer, WINDOW_TEXT_CHARS, format, ap);
        SendImgMessage(window, WM_IMG_STATUS, 0, reinterpret_cast<std::intptr_t>(buffer));
    }
    va_end(ap);
}

void ShowError(WindowHandle window, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (window == 0) {
        Host().console.Write(FormatTextV(format, ap).c_str());
    } else {
        wchar_t buffer[WINDOW_TEXT_CHARS];
        FormatBoundedV(buffer, WINDOW_TEXT_CHARS, format, ap);
        ShowBox(window, buffer, ERROR_TITLE, BoxButtons::Ok);
    }
    va_end(ap);
}

void ConsolePrint(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    Host().console.Write(FormatTextV(format, ap).c_str());
    va_end(ap);
}

bool ConfirmRestore(WindowHandle window) {
    if ((RunFlags() & OPT_WINDOWED) != 0) {
        return ShowBox(window,
                       L"WARNING! This utility will FORMAT your flash disk and ERASE ALL DATA "
                       L"currently on the disk. It will then RESTORE the operating system to the "
                       L"state captured in the Corvale image file (*.KRV).\r\n\r\nPress OK to "
                       L"continue or CANCEL to abort\r\n",
                       CONFIRM_TITLE, BoxButtons::OkCancel) == BoxAnswer::Ok;
    }
    ConsolePrint(
        L"This utility will FORMAT your flash disk and ERASE ALL DATA currently on the\r\n"
        L"disk. It will then RESTORE the operating system to the state captured in the\r\n"
        L"Corvale image file (*.KRV).\r\n\r\nAre you sure you want to do this?.\r\n\r\n");
    wchar_t answer[ANSWER_CHARS];
    for (;;) {
        ConsolePrint(L"Type NO to exit, or YES to continue: ");
        for (wchar_t& c : answer) c = 0;
        if (!Host().console.ReadLine(answer, ANSWER_READ_CHARS + 1)) {
            // No answer can ever arrive: take it as a no instead of asking for ever.
            ConsolePrint(L"\r\nEnd of input: taken as NO.\r\n");
            return false;
        }
        if (wcscasecmp(answer, L"yes\n") == 0)
            return true;
        if (wcscasecmp(answer, L"no\n") == 0)
            return false;
    }
}

bool PromptReboot(WindowHandle window) {
    if ((RunFlags() & OPT_WINDOWED) != 0) {
        ShowBox(window, L"The system will now be rebooted.\r\n\r\nPress OK to continue...",
                ERROR_TITLE, BoxButtons::OkCancel);
        return true;
    }
    ConsolePrint(L"The system will now be rebooted.\r\n\r\nPress <enter> to continue...");
    Host().console.ReadChar();
    return true;
}

void SendImgMessage(WindowHandle window, u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    if (window == 0)
        return;
    if (Host().ui.IsOwnWindow(window)) {
        Host().ui.Send(window, message, wParam, lParam);
        return;
    }
    switch (message) {
        case WM_IMG_PROGRESS:
            WriteCaller(window, "PROGRESS " + std::to_string(wParam));
            break;
        case WM_IMG_STATUS:
            WriteCaller(window, "STATUS " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam)));
            break;
        case WM_IMG_STATUS2:
            WriteCaller(window, "STATUS2 " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam)));
            break;
        case WM_IMG_DONE:
            WriteCaller(window, "DONE");
            break;
        default:
            break;
    }
}

u32 ProgressPercent(u64 done, u64 total) {
    if (total == 0)
        return 100;
    return static_cast<u32>(done * 100u / total);
}

void ReportProgress(WindowHandle window, u32 percent) {
    if (window != 0) {
        SendImgMessage(window, WM_IMG_PROGRESS, percent, 0);
    } else {
        ConsolePrint(L"\r%d%% completed.", static_cast<int>(percent));
    }
}
