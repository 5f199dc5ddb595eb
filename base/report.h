// How a job and the device layer tell the operator what happens. They name a text
// by its identifier and give its arguments; the front end's reporter holds the
// texts, formats them and delivers them to the run's channel (the console, the
// program's own progress window or a calling program). Nothing below the front end
// prints by itself.
#pragma once

#include <cstdarg>
#include <string>

#include "base/run_facts.h"
#include "base/text_id.h"
#include "base/types.h"

// The channels of a job's texts, for code that reports on the one its caller names.
enum class ReportChannel { Status, Error, Console };

class Reporter {
  public:
    virtual ~Reporter() = default;

    // A progress text of the job: the console unchanged, or the window's status line.
    void Status(TextId text, ...);
    // An error text: the console, or a box the operator closes before the job goes on.
    void Error(TextId text, ...);
    // A line for the console, whatever channel the run has.
    void Console(TextId text, ...);
    // A diagnostic line of the device layer for the platform's debug output, written
    // when level is at most the program's debug level.
    void Debug(u16 level, TextId text, ...);
    // Status, Error or Console, as channel names.
    void Send(ReportChannel channel, TextId text, ...);

    // The window's second status line, with a constant text; the console has none.
    virtual void Status2(TextId text) = 0;
    // Percent completed, 0 to 100.
    virtual void Progress(u32 percent) = 0;
    // A constant text that only the console's progress line shows (ending or wiping
    // the line); a window has no such line.
    virtual void ProgressLine(TextId text) = 0;

    // The run's facts for its record, which a job and its device fill in as they
    // learn them; nullptr when nobody keeps a record.
    virtual RunFacts* Facts() { return nullptr; }
    // The job begins the phase (the run begins in Check).
    virtual void EnterPhase(JobPhase) {}

  protected:
    friend class ErrorTrackingReporter;
    virtual void StatusV(TextId text, va_list args) = 0;
    virtual void ErrorV(TextId text, va_list args) = 0;
    virtual void ConsoleV(TextId text, va_list args) = 0;
    virtual void DebugV(u16 level, TextId text, va_list args) = 0;
};

// Notes, for the run's record, the key id of the signature the image was checked with.
void NoteSignerKeyId(Reporter& reporter, const std::string& keyId);

// A reporter that says nothing: for code whose failures reach its caller as results
// alone, such as the files the tool's own mount serves.
class SilentReporter : public Reporter {
  public:
    void Status2(TextId) override {}
    void Progress(u32) override {}
    void ProgressLine(TextId) override {}

  protected:
    void StatusV(TextId, va_list) override {}
    void ErrorV(TextId, va_list) override {}
    void ConsoleV(TextId, va_list) override {}
    void DebugV(u16, TextId, va_list) override {}
};

// Passes every text on to another reporter and keeps the identifier of the last
// error text: for a job that records which refusal it met.
class ErrorTrackingReporter : public Reporter {
  public:
    explicit ErrorTrackingReporter(Reporter& to) : to_(to) {}
    bool HadError() const { return hadError_; }
    TextId LastError() const { return lastError_; }

    void Status2(TextId text) override { to_.Status2(text); }
    void Progress(u32 percent) override { to_.Progress(percent); }
    void ProgressLine(TextId text) override { to_.ProgressLine(text); }
    RunFacts* Facts() override { return to_.Facts(); }
    void EnterPhase(JobPhase phase) override { to_.EnterPhase(phase); }

  protected:
    void StatusV(TextId text, va_list args) override { to_.StatusV(text, args); }
    void ErrorV(TextId text, va_list args) override {
        hadError_ = true;
        lastError_ = text;
        to_.ErrorV(text, args);
    }
    void ConsoleV(TextId text, va_list args) override { to_.ConsoleV(text, args); }
    void DebugV(u16 level, TextId text, va_list args) override { to_.DebugV(level, text, args); }

  private:
    Reporter& to_;
    bool hadError_ = false;
    TextId lastError_ = TextId::InvalidImageFile;
};
