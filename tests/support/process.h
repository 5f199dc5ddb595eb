// Temporary directories and child processes for tests that run the binary or a
// peer tool (mkfs.fat, mtools, fsck.fat, qemu).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/types.h"

// A fresh directory under $TMPDIR, removed with everything in it at the end of scope.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ProcessResult {
    int exitCode = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unsetEnv;       // removed first, before env is applied
    std::string input;                       // standard input; closed after it
    bool closeInput = true;
    std::vector<int> keepFds;   // descriptors the child inherits as they are
    std::vector<int> closeFds;  // descriptors closed in the child (standard ones too)
    int timeoutSeconds = 120;   // the child is killed after this
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// Runs "sh -c command"; its exit code, or -1.
int RunShell(const std::string& command);
// True when the named program is on PATH.
bool HaveTool(const std::string& name);
// The built vodra binary.
std::string VodraBinary();

// A run of the binary with args, the disks given (n -> VODRA_DSKn) and nothing else
// of the host's: no reset, no pauses, the debug output in dir's debug.log, and a BIOS
// area without SMBIOS tables (every image's list takes it) kept outside dir. keepFds as for
// RunProcess.
ProcessResult RunVodra(const TempDir& dir, const std::vector<std::string>& args,
                       const std::map<int, std::string>& disks, std::vector<int> keepFds = {});
// RunVodra with the binary run by the program wrapper names (strace, prlimit, ...).
ProcessResult RunVodraUnder(const std::vector<std::string>& wrapper, const TempDir& dir,
                            const std::vector<std::string>& args,
                            const std::map<int, std::string>& disks);

// Sets an environment variable for the length of a scope and puts back what it was.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A BIOS area of the right size without SMBIOS tables, written into dir and named by
// VODRA_BIOS_AREA while the object lives: the BIOS text is empty, which every
// image's list accepts.
class ScopedEmptyBiosArea {
  public:
    explicit ScopedEmptyBiosArea(const TempDir& dir);

  private:
    ScopedEnv env_;
};

std::vector<u8> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<u8>& bytes);
std::string Sha256(const std::string& path);
