#include "app/messages.h"

#include <cwchar>

#include "app/reporters.h"
#include "app/texts.h"
#include "base/text_format.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/terminal_ui.h"

u16 wDebugLevel = 1;

namespace {

constexpr int DEBUG_CHARS = 1024;
constexpr int ANSWER_CHARS = 64;
constexpr int ANSWER_READ_CHARS = 15;

// A modal box owned by the window with OK and Cancel; BoxAnswer::None when none
// could be shown.
BoxAnswer AskInBox(WindowHandle window, TextId text, TextId title) {
    return Host().ui.ShowBox(window, TextFormat(text), TextFormat(title), BoxButtons::OkCancel);
}

}  // namespace

void DebugPrintV(u16 level, const wchar_t* format, va_list args) {
    if (level > wDebugLevel)
        return;
    wchar_t buffer[DEBUG_CHARS];
    FormatBoundedV(buffer, DEBUG_CHARS, format, args);
    Host().console.Debug(buffer);
}

void DebugPrint(u16 level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    DebugPrintV(level, format, args);
    va_end(args);
}

void ShowStatus(WindowHandle window, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    MakeReporter(window)->StatusText(format, args);
    va_end(args);
}

void ShowError(WindowHandle window, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    MakeReporter(window)->ErrorText(format, args);
    va_end(args);
}

bool ConfirmRestore(WindowHandle window, bool windowed) {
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
    MakeReporter(window)->Deliver(message, wParam, lParam);
}
