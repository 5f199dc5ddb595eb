#include "app/reporters.h"

#include <string>

#include "app/messages.h"
#include "app/texts.h"
#include "base/text_format.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/terminal_ui.h"

namespace {

constexpr int WINDOW_TEXT_CHARS = 512;

// A text for a window: formatted into the window's 512-character buffer, so that
// a longer one is cut after 511 characters.
struct WindowText {
    WindowText(const wchar_t* format, va_list args) {
        FormatBoundedV(buffer, WINDOW_TEXT_CHARS, format, args);
    }
    wchar_t buffer[WINDOW_TEXT_CHARS];
};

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

void ConsoleFormatted(const wchar_t* format, va_list args) {
    Host().console.Write(FormatTextV(format, args).c_str());
}

}  // namespace

void OperatorReporter::Status2(TextId text) {
    Deliver(WM_IMG_STATUS2, 0, reinterpret_cast<std::intptr_t>(TextFormat(text)));
}

void OperatorReporter::StatusV(TextId text, va_list args) {
    StatusText(TextFormat(text), args);
}

void OperatorReporter::ErrorV(TextId text, va_list args) {
    ErrorText(TextFormat(text), args);
}

void OperatorReporter::ConsoleV(TextId text, va_list args) {
    ConsoleFormatted(TextFormat(text), args);
}

void OperatorReporter::DebugV(u16 level, TextId text, va_list args) {
    DebugPrintV(level, TextFormat(text), args);
}

void ConsoleReporter::StatusText(const wchar_t* format, va_list args) {
    ConsoleFormatted(format, args);
}

void ConsoleReporter::ErrorText(const wchar_t* format, va_list args) {
    ConsoleFormatted(format, args);
}

void ConsoleReporter::Deliver(u32 /*message*/, std::uintptr_t /*wParam*/,
                              std::intptr_t /*lParam*/) {}

void ConsoleReporter::Progress(u32 percent) {
    Console(TextId::Progress, static_cast<int>(percent));
}

void ConsoleReporter::ProgressLine(TextId text) {
    Console(text);
}

void MessageReporter::StatusText(const wchar_t* format, va_list args) {
    WindowText text(format, args);
    Deliver(WM_IMG_STATUS, 0, reinterpret_cast<std::intptr_t>(text.buffer));
}

void MessageReporter::Progress(u32 percent) {
    Deliver(WM_IMG_PROGRESS, percent, 0);
}

void MessageReporter::ProgressLine(TextId /*text*/) {}

void WindowReporter::ErrorText(const wchar_t* format, va_list args) {
    WindowText text(format, args);
    Host().ui.ShowBox(window_, text.buffer, TextFormat(TextId::ErrorTitle), BoxButtons::Ok);
}

void WindowReporter::Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    Host().ui.Send(window_, message, wParam, lParam);
}

void CallerReporter::ErrorText(const wchar_t* format, va_list args) {
    WindowText text(format, args);
    Host().console.CallerLine(caller_, ("ERROR " + EscapeLine(text.buffer)).c_str());
    Host().console.Error(text.buffer);
}

void CallerReporter::Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    std::string line;
    switch (message) {
        case WM_IMG_PROGRESS:
            line = "PROGRESS " + std::to_string(wParam);
            break;
        case WM_IMG_STATUS:
            line = "STATUS " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam));
            break;
        case WM_IMG_STATUS2:
            line = "STATUS2 " + EscapeLine(reinterpret_cast<const wchar_t*>(lParam));
            break;
        case WM_IMG_DONE:
            line = "DONE";
            break;
        default:
            return;
    }
    Host().console.CallerLine(caller_, line.c_str());
}

std::unique_ptr<OperatorReporter> MakeReporter(WindowHandle window) {
    if (window == 0)
        return std::make_unique<ConsoleReporter>();
    if (Host().ui.IsOwnWindow(window))
        return std::make_unique<WindowReporter>(window);
    return std::make_unique<CallerReporter>(CallerDescriptorOf(window));
}

CallerDescriptor CallerDescriptorOf(WindowHandle window) {
    return CallerDescriptor{static_cast<int>(window)};
}

void ConsoleText(TextId text, ...) {
    va_list args;
    va_start(args, text);
    ConsoleFormatted(TextFormat(text), args);
    va_end(args);
}
