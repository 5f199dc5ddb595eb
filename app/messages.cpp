#include "app/messages.h"

#include <cwchar>
#include <string>

#include "app/reporters.h"
#include "app/texts.h"
#include "base/shown_name.h"
#include "base/text_format.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/terminal_ui.h"

u16 wDebugLevel = 1;

namespace {

constexpr int DEBUG_CHARS = 1024;
constexpr int WINDOW_TEXT_CHARS = 512;
constexpr int ANSWER_CHARS = 64;
constexpr int ANSWER_READ_CHARS = 15;

// A modal box owned by the window with OK and Cancel; BoxAnswer::None when none
// could be shown.
BoxAnswer AskInBox(WindowHandle window, TextId text, TextId title) {
    return Host().ui.ShowBox(window, TextFormat(text), TextFormat(title), BoxButtons::OkCancel);
}

// A formatted text in its buffer as it is shown: without any URL's user information,
// which only ever makes it shorter.
void Shown(wchar_t* buffer) {
    if (std::wcsstr(buffer, L"://") == nullptr)
        return;
    const std::wstring shown = WithoutUserInfo(buffer);
    std::wmemcpy(buffer, shown.c_str(), shown.size() + 1);
}

// A text for a window: formatted into the window's 512-character buffer, so that
// a longer one is cut after 511 characters.
struct WindowText {
    WindowText(const wchar_t* format, va_list args) {
        FormatBoundedV(buffer, WINDOW_TEXT_CHARS, format, args);
        Shown(buffer);
    }
    wchar_t buffer[WINDOW_TEXT_CHARS];
};

// A text on a calling program's channel: backslash, CR and LF escaped so that
// every message stays one line.
std::string EscapeLine(const wchar_t* text) {
    std::wstring out;
    for (const wchar_t c : WithoutUserInfo(text)) {
        switch (c) {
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
                out += c;
        }
    }
    return ToUtf8(out);
}

// The line a calling program's channel gets for a window message; "" for one it
// does not take.
std::string CallerLineOf(u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    switch (message) {
        case WM_IMG_PROGRESS:
            return "PROGRESS " + std::to_string(wParam);
        case WM_IMG_STATUS:
            return "STATUS " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam));
        case WM_IMG_STATUS2:
            return "STATUS2 " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam));
        case WM_IMG_DONE:
            return "DONE";
        default:
            return "";
    }
}

}  // namespace

CallerDescriptor CallerDescriptorOf(WindowHandle window) {
    return CallerDescriptor{static_cast<int>(window)};
}

void DebugPrintV(u16 level, const wchar_t* format, va_list args) {
    if (level > wDebugLevel)
        return;
    wchar_t buffer[DEBUG_CHARS];
    FormatBoundedV(buffer, DEBUG_CHARS, format, args);
    Shown(buffer);
    Host().console.Debug(buffer);
}

void DebugPrint(u16 level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    DebugPrintV(level, format, args);
    va_end(args);
}

void ConsolePrintV(const wchar_t* format, va_list args) {
    Host().console.Write(WithoutUserInfo(FormatTextV(format, args)).c_str());
}

void ShowStatusV(WindowHandle window, const wchar_t* format, va_list args) {
    if (window == 0) {
        ConsolePrintV(format, args);
        return;
    }
    // Sent, not posted: the text lives in this buffer until the window has handled it.
    WindowText text(format, args);
    SendImgMessage(window, WM_IMG_STATUS, 0, reinterpret_cast<std::intptr_t>(text.buffer));
}

void ShowStatus(WindowHandle window, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    ShowStatusV(window, format, args);
    va_end(args);
}

void ShowErrorV(WindowHandle window, const wchar_t* format, va_list args) {
    if (window == 0) {
        ConsolePrintV(format, args);
        return;
    }
    WindowText text(format, args);
    if (Host().ui.IsOwnWindow(window)) {
        Host().ui.ShowBox(window, text.buffer, TextFormat(TextId::ErrorTitle), BoxButtons::Ok);
        return;
    }
    Host().console.CallerLine(CallerDescriptorOf(window),
                              ("ERROR " + EscapeLine(text.buffer)).c_str());
    Host().console.Error(text.buffer);
}

void ShowError(WindowHandle window, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    ShowErrorV(window, format, args);
    va_end(args);
}

bool ConfirmRestore(WindowHandle window, bool windowed) {
    // Only Ok lets the restore go on. Cancel and a box that could not be shown both count as a no.
    if (windowed)
        return AskInBox(window, TextId::ConfirmBox, TextId::ConfirmTitle) == BoxAnswer::Ok;
    ConsoleText(TextId::ConfirmWarning);
    wchar_t answer[ANSWER_CHARS];
    for (;;) {
        ConsoleText(TextId::ConfirmPrompt);
        for (wchar_t& c : answer) c = 0;
        if (!Host().console.ReadLine(answer, ANSWER_READ_CHARS + 1)) {
            // No answer can ever arrive: take it as a no instead of asking for ever.
            ConsoleText(TextId::ConfirmEndOfInput);
            return false;
        }
        // The line end is part of the comparison, so an answer with trailing spaces or without its
        // line end matches neither word and the question is asked again.
        if (wcscasecmp(answer, L"yes\n") == 0)
            return true;
        if (wcscasecmp(answer, L"no\n") == 0)
            return false;
    }
}

bool PromptReboot(WindowHandle window, bool windowed) {
    if (windowed) {
        AskInBox(window, TextId::RebootBox, TextId::ErrorTitle);
        return true;
    }
    ConsoleText(TextId::RebootNotice);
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
    const std::string line = CallerLineOf(message, wParam, lParam);
    if (!line.empty())
        Host().console.CallerLine(CallerDescriptorOf(window), line.c_str());
}
