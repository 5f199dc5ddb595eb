// The reporter of a run's channel: the console, the program's own progress window,
// or a calling program's descriptor ("pm:N"). It formats the texts the jobs name
// (app/texts.h) and hands them to the operator routines of app/messages.h with the
// run's window handle; the routines choose the channel by that handle.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "base/report.h"
#include "base/types.h"
#include "platform/console.h"
#include "platform/terminal_ui.h"

class RunRecord;

class OperatorReporter : public Reporter {
  public:
    // window 0 is the console.
    explicit OperatorReporter(WindowHandle window) : window_(window) {}

    // From now on the run's record learns the jobs' facts, the phases and every
    // error text the operator is shown; nullptr: no record is kept.
    void KeepRecord(RunRecord* record) { record_ = record; }
    RunFacts* Facts() override;
    void EnterPhase(JobPhase phase) override;

    // Delivers one of the WM_IMG_* messages to the window; the console has none.
    void Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam);

    void Status2(TextId text) override;
    // A window: WM_IMG_PROGRESS. The console: "\r%d%% completed." on one line.
    void Progress(u32 percent) override;
    void ProgressLine(TextId text) override;

  protected:
    void StatusV(TextId text, va_list args) override;
    void ErrorV(TextId text, va_list args) override;
    void ConsoleV(TextId text, va_list args) override;
    void DebugV(u16 level, TextId text, va_list args) override;

  private:
    // Hands the record the text as it is shown.
    void Note(TextId text, va_list args, bool error);

    WindowHandle window_;
    RunRecord* record_ = nullptr;
};

// Everything on the console.
class ConsoleReporter : public OperatorReporter {
  public:
    ConsoleReporter() : OperatorReporter(0) {}
};

// A calling program's descriptor: one line per message ("PROGRESS n", "STATUS
// text", "STATUS2 text", "DONE", "ERROR text"); error texts go to standard error too.
class CallerReporter : public OperatorReporter {
  public:
    explicit CallerReporter(CallerDescriptor caller)
        : OperatorReporter(static_cast<WindowHandle>(caller.fd)) {}
};

// The reporter of a run's window: the console for 0, the own window for a handle
// the platform made, a calling program's descriptor for any other.
std::unique_ptr<OperatorReporter> MakeReporter(WindowHandle window);

// A text of the program on the console.
void ConsoleText(TextId text, ...);
