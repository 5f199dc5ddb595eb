/*
 * Runs child programs for tests and captures what they print, with scratch directories and
 * environment changes that are undone at scope end. RunVodra and RunVodraUnder both go through
 * RunVodraWith, which prepares the variables and the argument list and hands them to RunProcess.
 * That forks, feeds the input and drains both outputs in one poll loop, then reaps the child. One
 * variable is set for the whole process during static initialization.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/vodra-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy with its own NUL. On
    // failure path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    char* made = mkdtemp(buf.data());
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec drops the child's spare copies of the pipe ends, while the dup2 copies on 0, 1
    // and 2 survive. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0) {
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // This follows the dup2 calls, so that closing 0, 1 or 2 here takes effect in the program.
        for (int fd : options.closeFds) close(fd);
        for (int fd : options.keepFds) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0)
                fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        // As a shell starts it: the test's own host may have ignored these, and an
        // ignored signal stays ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        for (const auto& k : options.unsetEnv) unsetenv(k.c_str());
        for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 is what a shell gives for a command it cannot find. _exit skips the exit handlers
        // and stdio buffers copied from the test process.
        _exit(127);
    }
    // If the parent kept these write ends open, its reads would never reach end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    size_t written = 0;
    // The loop closes the input only after a write, so empty input has to be closed here.
    if (options.input.empty() && options.closeInput) {
        close(inPipe[1]);
        inPipe[1] = -1;
    }
    time_t deadline = time(nullptr) + options.timeoutSeconds;
    bool outOpen = true, errOpen = true;
    // The loop ends when both outputs are closed, not when the child exits: a descendant that
    // still holds one keeps it going until the deadline.
    while (outOpen || errOpen) {
        struct pollfd fds[3];
        int n = 0;
        if (outOpen)
            fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen)
            fds[n++] = {errPipe[0], POLLIN, 0};
        int inIndex = -1;
        // The input is polled only while bytes are left. A pipe with room is ready at once, and
        // the loop would spin.
        if (inPipe[1] >= 0 && written < options.input.size()) {
            inIndex = n;
            fds[n++] = {inPipe[1], POLLOUT, 0};
        }
        // The half-second limit lets the deadline be checked even when the child is silent.
        int r = poll(fds, static_cast<nfds_t>(n), 500);
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (r <= 0)
            continue;
        // A hangup also sets revents; the read then returns what is left, and 0 once the pipe is
        // empty, which marks that output closed.
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (i == inIndex) {
                ssize_t w = write(inPipe[1], options.input.data() + written,
                                  options.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    if (options.closeInput) {
                        close(inPipe[1]);
                        inPipe[1] = -1;
                    }
                }
                continue;
            }
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == outPipe[0] ? result.out : result.err;
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else {
                (fds[i].fd == outPipe[0] ? outOpen : errOpen) = false;
            }
        }
    }
    // With closeInput false, the child sees no end of input until this point.
    if (inPipe[1] >= 0)
        close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed at the deadline by SIGKILL, signal 9, reports 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

int RunShell(const std::string& command) {
    int status = system(command.c_str());
    // A shell that a signal ended gives -1, the same as one that could not be started.
    return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

bool HaveTool(const std::string& name) {
    return RunShell("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::string VodraBinary() {
    return VODRA_BINARY;
}

std::vector<u8> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256(const std::string& path) {
    ProcessResult r = RunProcess({"sha256sum", path});
    // sha256sum prints 64 hex digits before the file name; if it printed nothing, the result is
    // empty.
    return r.out.substr(0, 64);
}

// Only the pointer to name is kept, so the string must outlive the object. had_ tells an unset
// variable from one set to empty. Objects for the same name must end in reverse order to restore
// the first value.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        setenv(name_, old_.c_str(), 1);
    } else {
        unsetenv(name_);
    }
}

namespace {

// The tests bring their own firmware tables: the ones the host exports never reach a
// test or a program it runs, unless a test names a folder of its own.
[[maybe_unused]] const bool kNoHostDmiTables =
    setenv("VODRA_DMI_TABLES", "/nonexistent/vodra-dmi-tables", 1) == 0;

std::string WriteEmptyBiosArea(const TempDir& dir) {
    std::string path = dir.File("empty-bios-area.bin");
    WriteBytes(path, std::vector<u8>(0x10000, 0));
    return path;
}

}  // namespace

ScopedEmptyBiosArea::ScopedEmptyBiosArea(const TempDir& dir)
    : env_("VODRA_BIOS_AREA", WriteEmptyBiosArea(dir)) {}

namespace {

ProcessResult RunVodraWith(const std::vector<std::string>& wrapper, const TempDir& dir,
                           const std::vector<std::string>& args,
                           const std::map<int, std::string>& disks, std::vector<int> keepFds) {
    ProcessOptions options;
    options.unsetEnv = {"VODRA_RESET", "VODRA_ALLOW_SYSTEM_DISK", "VODRA_CODEPAGE"};
    // RunProcess unsets before it sets, so with only disk 1 given, VODRA_DSK1 gets its path and 2
    // to 9 are absent, whatever the host had.
    for (int n = 1; n <= 9; ++n) options.unsetEnv.push_back("VODRA_DSK" + std::to_string(n));
    for (const auto& [n, disk] : disks) options.env["VODRA_DSK" + std::to_string(n)] = disk;
    options.env["VODRA_NO_PAUSE"] = "1";
    options.env["VODRA_DEBUG_OUTPUT"] = dir.File("debug.log");
    // Kept apart from dir, whose contents are the test's to judge.
    static const TempDir biosDir;
    const std::string bios = biosDir.File("bios.bin");
    // The first run writes the file and later runs in this process reuse it.
    if (!std::filesystem::exists(bios))
        WriteBytes(bios, std::vector<u8>(0x10000, 0));
    options.env["VODRA_BIOS_AREA"] = bios;
    options.keepFds = std::move(keepFds);
    // The wrapper comes first, so it is the program executed and the binary is its argument; an
    // empty one runs the binary directly.
    std::vector<std::string> argv = wrapper;
    argv.push_back(VodraBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, options);
}

}  // namespace

ProcessResult RunVodra(const TempDir& dir, const std::vector<std::string>& args,
                       const std::map<int, std::string>& disks, std::vector<int> keepFds) {
    return RunVodraWith({}, dir, args, disks, std::move(keepFds));
}

ProcessResult RunVodraUnder(const std::vector<std::string>& wrapper, const TempDir& dir,
                            const std::vector<std::string>& args,
                            const std::map<int, std::string>& disks) {
    return RunVodraWith(wrapper, dir, args, disks, {});
}
