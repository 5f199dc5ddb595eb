#include "base/report.h"

void Reporter::Status(TextId text, ...) {
    va_list args;
    va_start(args, text);
    StatusV(text, args);
    va_end(args);
}

void Reporter::Error(TextId text, ...) {
    va_list args;
    va_start(args, text);
    ErrorV(text, args);
    va_end(args);
}

void Reporter::Console(TextId text, ...) {
    va_list args;
    va_start(args, text);
    ConsoleV(text, args);
    va_end(args);
}

void Reporter::Debug(u16 level, TextId text, ...) {
    va_list args;
    va_start(args, text);
    DebugV(level, text, args);
    va_end(args);
}

void Reporter::Send(ReportChannel channel, TextId text, ...) {
    va_list args;
    va_start(args, text);
    switch (channel) {
        case ReportChannel::Status:
            StatusV(text, args);
            break;
        case ReportChannel::Error:
            ErrorV(text, args);
            break;
        case ReportChannel::Console:
            ConsoleV(text, args);
            break;
    }
    va_end(args);
}

void NoteSignerKeyId(Reporter& reporter, const std::string& keyId) {
    if (RunFacts* facts = reporter.Facts(); facts != nullptr)
        facts->image.signerKeyId = keyId;
}
