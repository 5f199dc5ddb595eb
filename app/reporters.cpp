/*
 * Sends a run's messages to the operator. Status, error and console texts are first noted in the
 * run record, if there is one, and then shown through the message routines; progress and debug
 * texts are shown without being noted.
 */
#include "app/reporters.h"

#include "app/messages.h"
#include "app/run_record.h"
#include "app/texts.h"
#include "base/text_format.h"

void OperatorReporter::Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) {
    SendImgMessage(window_, message, wParam, lParam);
}

// SendImgMessage drops messages for window 0, so this text does not appear on the console.
void OperatorReporter::Status2(TextId text) {
    Deliver(WM_IMG_STATUS2, 0, reinterpret_cast<std::intptr_t>(TextFormat(text)));
}

void OperatorReporter::Progress(u32 percent) {
    if (window_ == 0) {
        Console(TextId::Progress, static_cast<int>(percent));
    } else {
        Deliver(WM_IMG_PROGRESS, percent, 0);
    }
}

void OperatorReporter::ProgressLine(TextId text) {
    // A window has no progress line to end or wipe.
    if (window_ == 0)
        Console(text);
}

RunFacts* OperatorReporter::Facts() {
    return record_ != nullptr ? &record_->facts : nullptr;
}

void OperatorReporter::EnterPhase(JobPhase phase) {
    if (record_ != nullptr)
        record_->EnterPhase(phase);
}

void OperatorReporter::Note(TextId text, va_list args, bool error) {
    if (record_ == nullptr)
        return;
    // Formatting uses up an argument list, and the callers still need args to show the text, so a
    // copy is formatted.
    va_list copy;
    va_copy(copy, args);
    const std::wstring shown = FormatTextV(TextFormat(text), copy);
    va_end(copy);
    if (error) {
        record_->NoteError(shown);
    } else {
        record_->NoteText(shown);
    }
}

void OperatorReporter::StatusV(TextId text, va_list args) {
    Note(text, args, false);
    ShowStatusV(window_, TextFormat(text), args);
}

void OperatorReporter::ErrorV(TextId text, va_list args) {
    Note(text, args, true);
    ShowErrorV(window_, TextFormat(text), args);
}

// Goes to the console even when the run has a window.
void OperatorReporter::ConsoleV(TextId text, va_list args) {
    Note(text, args, false);
    ConsolePrintV(TextFormat(text), args);
}

// wDebugLevel decides whether this is shown.
void OperatorReporter::DebugV(u16 level, TextId text, va_list args) {
    DebugPrintV(level, TextFormat(text), args);
}

std::unique_ptr<OperatorReporter> MakeReporter(WindowHandle window) {
    return std::make_unique<OperatorReporter>(window);
}

void ConsoleText(TextId text, ...) {
    va_list args;
    va_start(args, text);
    ConsolePrintV(TextFormat(text), args);
    va_end(args);
}
