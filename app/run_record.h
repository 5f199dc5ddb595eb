// The record of a run for the site's orchestration: one JSON object on one line,
// appended to the report file when the run ends, whatever ended it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/run_options.h"
#include "app/terminal_identity.h"
#include "base/run_facts.h"

// What the record gathers while the run goes on: the run's reporter hands it the
// jobs' facts, the phases and the error texts the operator was shown.
class RunRecord {
  public:
    // The run begins now (its start time, and its Check phase).
    RunRecord(const RunOptions& options, const wchar_t* commandLine);

    RunFacts facts;
    TerminalIdentity identity;

    void EnterPhase(JobPhase phase);
    // A text as the operator was shown it: the last error text is kept.
    void NoteText(const std::wstring& shown);
    // An error text as the operator was shown it, on whichever channel.
    void NoteError(const std::wstring& shown);
    // The host's name of the disk the job opened (its VODRA_DSKn path).
    std::wstring diskPath;

    // The record as one line of JSON (with its line end) for a run that ended with
    // result; the end time is now.
    std::string Line(int result);
    // True when file is one the run reads or writes as its image, checksum or boot
    // code: no record is appended there.
    bool WouldSpoil(const std::wstring& file) const;

  private:
    using Steady = std::chrono::steady_clock;
    RunOptions options_;
    std::wstring commandLine_;
    std::chrono::system_clock::time_point start_;
    std::optional<Steady::time_point> phaseStart_[JOB_PHASE_COUNT];
    std::optional<Steady::time_point> end_;
    std::optional<std::wstring> lastError_;
};

// The file the run's record goes to: -report:FILE, else VODRA_REPORT from the
// environment; empty for none.
std::wstring ReportFileOf(const RunOptions& options);

// Gathers the terminal's identity and the disk's host name, and appends the record
// to file. false (after a line on the debug output) when it cannot be written.
bool AppendRunRecord(RunRecord& record, const std::wstring& file, int result);
