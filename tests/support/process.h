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
    int timeoutSeconds = 120;  // the child is killed after this
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
// A child process started at once, whose standard output and error are read as
// they come; it is killed when the object goes and it has not been reaped.
class Child {
  public:
    // argv[0] is a path; env holds "NAME=value" settings added to the environment,
    // after VODRA_RESET is removed. Standard input is /dev/null.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0 && fd_ >= 0; }
    int Pid() const { return pid_; }
    const std::string& Output() const { return output_; }
    // Reads until the output holds text or the child closes it; false on the
    // deadline or at the end of the output without the text.
    bool ReadUntil(const std::string& text, int seconds);
    // Reads to the end of the output and reaps the child: its exit status or
    // 128 + the signal that ended it; -1 when it has not ended by the deadline.
    int Wait(int seconds);

  private:
    bool ReadSome(long deadline);
    int pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// Runs "sh -c command"; its exit code, or -1.
int RunShell(const std::string& command);
// True when the named program is on PATH.
bool HaveTool(const std::string& name);
// The built vodra binary.
std::string VodraBinary();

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
