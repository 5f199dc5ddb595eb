// The Linux host's standard streams, debug output and a calling program's channel.
// Console output itself goes through the window system (linux_windows.cpp).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text_format.h"
#include "host/linux_platform.h"
#include "platform/descriptors.h"
#include "platform/fd_io.h"
#include "platform/host_disks.h"

// Takes stdin one UTF-8 character at a time and stops after a newline, which stays in the buffer,
// at end of input, or once count - 1 characters are stored; the rest of a longer line waits for
// the next call. The result is false when no byte was read, so a count of 1 gives an empty string
// and false even if input is waiting.
bool LinuxConsole::ReadLine(wchar_t* buffer, int count) {
    if (count <= 0)
        return false;
    int n = 0;
    bool any = false;
    while (n < count - 1) {
        int c = getchar();
        if (c == EOF)
            break;
        any = true;
        std::string seq(1, static_cast<char>(c));
        // The lead byte gives the number of bytes that follow: 0xE2 & 0xF0 is 0xE0, so two more
        // are read. ASCII and stray continuation bytes get none.
        int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        for (int k = 0; k < extra; ++k) {
            int d = getchar();
            if (d == EOF)
                break;
            seq += static_cast<char>(d);
        }
        std::wstring wide = FromUtf8(seq);
        // Each sequence fills exactly one slot, with a question mark if decoding yields nothing,
        // so n cannot pass count - 1.
        buffer[n++] = wide.empty() ? L'?' : wide[0];
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return any;
}

int LinuxConsole::ReadChar() {
    int c = getchar();
    return c == EOF ? -1 : c;
}

namespace {

// Moves fd to the top of the descriptors the process may have (at most 1023), out of
// the way of the low numbers a caller names (-pm:N) and the job opens.
int MovedHigh(int fd) {
    struct rlimit limit {};
    if (fd < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2)
        return fd;
    // A soft limit of 256 gives 255, one of 4096 gives 1023. F_DUPFD_CLOEXEC then takes the lowest
    // free number from there up.
    const rlim_t top = limit.rlim_cur < 1024 ? limit.rlim_cur - 1 : 1023;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(top));
    if (high < 0)
        return fd;
    // The original is closed only once the duplicate exists, so a failure still leaves the caller
    // a usable descriptor.
    close(fd);
    return high;
}

}  // namespace

LinuxConsole::LinuxConsole() {
    const char* target = getenv("VODRA_DEBUG_OUTPUT");
    // A dash means stderr and an unset or empty value means syslog, so neither opens a file.
    if (target != nullptr && *target != 0 && strcmp(target, "-") != 0) {
        debugFd_ = MovedHigh(OpenDescriptor(target, O_WRONLY | O_APPEND | O_CREAT, 0666));
        debugPath_ = target;
    }
}

LinuxConsole::~LinuxConsole() {
    if (debugFd_ >= 0)
        close(debugFd_);
}

void LinuxConsole::Debug(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    // The variable is read again for each message, so a changed target takes effect at once.
    const char* target = getenv("VODRA_DEBUG_OUTPUT");
    if (target != nullptr && strcmp(target, "-") == 0) {
        fwrite(bytes.data(), 1, bytes.size(), stderr);
        fflush(stderr);
    } else if (target != nullptr && *target != 0) {
        // This also retries an open that failed earlier, since debugFd_ is then still negative.
        if (debugFd_ < 0 || debugPath_ != target) {
            if (debugFd_ >= 0)
                close(debugFd_);
            debugFd_ = MovedHigh(OpenDescriptor(target, O_WRONLY | O_APPEND | O_CREAT, 0666));
            debugPath_ = target;
        }
        if (debugFd_ >= 0)
            WriteFully(debugFd_, bytes.data(), bytes.size());
    } else {
        openlog("vodra", LOG_PID, LOG_USER);
        syslog(LOG_DEBUG, "%s", bytes.c_str());
    }
}

void LinuxConsole::Error(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    fwrite(bytes.data(), 1, bytes.size(), stderr);
    fflush(stderr);
}

void LinuxConsole::CallerLine(CallerDescriptor caller, const char* line) {
    const std::string text = std::string(line) + "\n";
    WriteFully(caller.fd, text.data(), text.size());
}

CallerRefusal LinuxConsole::CheckCallerDescriptor(CallerDescriptor caller,
                                                  const wchar_t* const* files, int count) {
    const int descriptor = caller.fd;
    struct stat st;
    if (!DescriptorOpen(descriptor) || fstat(descriptor, &st) != 0)
        return CallerRefusal::NotOpen;
    if (S_ISBLK(st.st_mode) || DiskOfFile(st) != 0)
        return CallerRefusal::Disk;
    if (S_ISDIR(st.st_mode))
        return CallerRefusal::Folder;
    // Pipes, terminals and sockets pass here; only regular files can match the names below.
    if (!S_ISREG(st.st_mode))
        return CallerRefusal::None;
    for (int i = 0; i < count; ++i) {
        struct stat own;
        // Comparing device and inode finds the same file behind another path or link. Null or
        // empty names and files that do not exist are skipped.
        if (files[i] != nullptr && files[i][0] != 0 && stat(ToUtf8(files[i]).c_str(), &own) == 0 &&
            own.st_dev == st.st_dev && own.st_ino == st.st_ino) {
            return CallerRefusal::OwnFile;
        }
    }
    return CallerRefusal::None;
}
