/*
 * Runs qemu in a forked child with its serial port written to a file, while the parent rereads
 * that whole file on each poll until the expected text appears, the child ends or the deadline
 * passes. Escapes are stripped before the search, so text split by cursor moves still matches. The
 * child is reaped once, either by the poll that sees it end or by Stop. The serial file and the
 * exit status are all that parent and child share.
 */
#include "support/qemu_boot.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// A file that can't be opened reads as empty, which covers the polls before qemu has created it.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The BIOS's serial console paints the screen with ANSI sequences (cursor moves
// between characters); keep only the text.
std::string StripEscapes(const std::string& raw) {
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\x1b') {
            if (i + 1 < raw.size() && raw[i + 1] == '[') {
                // For ESC [ 2 ; 5 H A, this lands on the 2, the scan stops at the H, and the outer
                // ++i moves on to the A. A sequence cut off at the end of the file is dropped,
                // then read whole on a later poll.
                i += 2;
                while (i < raw.size() && !(raw[i] >= '@' && raw[i] <= '~')) ++i;
            } else {
                ++i;  // a two-character sequence such as ESC c
            }
            continue;
        }
        if (c == '\r')
            continue;
        text += c;
    }
    return text;
}

// Ends qemu and collects it.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    // Allows 50 polls of 100 ms, about 5 seconds, before SIGKILL. The last waitpid blocks so that
    // no zombie is left.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

bool HaveQemu() {
    return HaveTool("qemu-system-i386");
}

QemuBootResult BootDiskImage(const std::string& diskImage, const std::string& expected,
                             int timeoutSeconds) {
    QemuBootResult result;
    const std::string serialPath = diskImage + ".serial";
    const std::string logPath = diskImage + ".qemu.log";
    // Text left by an earlier run on the same image could otherwise match on the first poll.
    unlink(serialPath.c_str());

    const std::vector<std::string> argv = {
        "qemu-system-i386",
        "-drive",
        "file=" + diskImage + ",format=raw,if=ide,index=0",
        "-snapshot",
        // graphics=off makes the BIOS copy its screen output to the serial port.
        "-machine",
        "pc,graphics=off",
        "-display",
        "none",
        "-vga",
        "none",
        "-monitor",
        "none",
        "-serial",
        "file:" + serialPath,
        "-net",
        "none",
        "-boot",
        "c",
        "-m",
        "16",
        "-no-reboot",
    };
    // Taken before the fork: the death signal doesn't fire for a parent that died before prctl, so
    // the child compares this with getppid.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        // qemu must not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        if (null >= 0)
            dup2(null, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }

    result.started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool exited = false;
    int status = 0;
    for (;;) {
        result.serial = StripEscapes(ReadText(serialPath));
        if (result.serial.find(expected) != std::string::npos) {
            result.seen = true;
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            // What qemu wrote in its last moments.
            result.serial = StripEscapes(ReadText(serialPath));
            result.seen = result.serial.find(expected) != std::string::npos;
            // 127 is what the child exits with when execvp fails, so qemu never ran.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                result.started = false;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    // After a successful waitpid the pid may belong to another process and must not be signalled.
    if (!exited)
        Stop(pid);
    return result;
}

bool AssembleFlatBinary(const std::string& source, const std::string& output) {
    ProcessResult r = RunProcess({"nasm", "-f", "bin", "-o", output, source});
    return r.exitCode == 0;
}
