// The three channels a run reports through: the console, the program's own
// progress window, and a calling program's descriptor ("pm:N"). Each formats the
// texts the jobs name (app/texts.h) and delivers them its own way; the debug
// output is the same for all three.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "base/report.h"
#include "base/types.h"
#include "platform/console.h"
#include "platform/terminal_ui.h"

class OperatorReporter : public Reporter {
  public:
    // The status and error channels for a format of the caller's own.
    virtual void StatusText(const wchar_t* format, va_list args) = 0;
    virtual void ErrorText(const wchar_t* format, va_list args) = 0;
    // Delivers one of the WM_IMG_* messages to the window; the console has none.
    virtual void Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) = 0;

    void Status2(TextId text) override;

  protected:
    void StatusV(TextId text, va_list args) override;
    void ErrorV(TextId text, va_list args) override;
    void ConsoleV(TextId text, va_list args) override;
    void DebugV(u16 level, TextId text, va_list args) override;
};

// Everything on the console; progress as "\r%d%% completed." on one line.
class ConsoleReporter : public OperatorReporter {
  public:
    void StatusText(const wchar_t* format, va_list args) override;
    void ErrorText(const wchar_t* format, va_list args) override;
    void Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) override;
    void Progress(u32 percent) override;
    void ProgressLine(TextId text) override;
};

// A window that receives the WM_IMG_* messages: status texts (cut at 511
// characters) and progress as messages, errors in a box.
class MessageReporter : public OperatorReporter {
  public:
    void StatusText(const wchar_t* format, va_list args) override;
    void Progress(u32 percent) override;
    void ProgressLine(TextId text) override;
};

// The program's own progress window; messages are sent, so that a text's buffer
// outlives its handling. Errors in a message box owned by the window.
class WindowReporter : public MessageReporter {
  public:
    explicit WindowReporter(WindowHandle window) : window_(window) {}
    void ErrorText(const wchar_t* format, va_list args) override;
    void Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) override;

  private:
    WindowHandle window_;
};

// A calling program's descriptor: one line per message ("PROGRESS n", "STATUS
// text", "STATUS2 text", "DONE", "ERROR text") with backslash, CR and LF escaped;
// error texts go to standard error too.
class CallerReporter : public MessageReporter {
  public:
    explicit CallerReporter(CallerDescriptor caller) : caller_(caller) {}
    void ErrorText(const wchar_t* format, va_list args) override;
    void Deliver(u32 message, std::uintptr_t wParam, std::intptr_t lParam) override;

  private:
    CallerDescriptor caller_;
};

// The reporter of a run's window: the console for 0, the own window for a handle
// the platform made, a calling program's descriptor for any other.
std::unique_ptr<OperatorReporter> MakeReporter(WindowHandle window);

// The calling program's descriptor that a window number names when it is none of the
// program's own windows: the "pm:" number as the caller gave it.
CallerDescriptor CallerDescriptorOf(WindowHandle window);

// A text of the program on the console.
void ConsoleText(TextId text, ...);
