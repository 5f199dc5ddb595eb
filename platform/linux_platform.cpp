// The Linux host's files, standard streams, clock, power controls and threads.

#include "platform/linux_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>

#include "platform/host_disks.h"
#include "platform/host_file.h"
#include "base/text_format.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_deferInterrupts = 0;
volatile sig_atomic_t g_interruptSignal = 0;

void OnInterrupt(int signo) {
    if (g_deferInterrupts != 0) {
        if (g_interruptSignal == 0)
            g_interruptSignal = signo;
        return;
    }
    signal(signo, SIG_DFL);
    raise(signo);
}
const HostServices* g_host = nullptr;
HardDiskVolume* g_hardDisk = nullptr;

constexpr wchar_t HARD_DISK_PREFIX[] = L"\\Hard Disk\\";

bool HasHardDiskPrefix(const wchar_t* path) {
    size_t n = wcslen(HARD_DISK_PREFIX);
    if (wcslen(path) < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (towlower(static_cast<wint_t>(path[i])) !=
            towlower(static_cast<wint_t>(HARD_DISK_PREFIX[i]))) {
            return false;
        }
    }
    return true;
}

// "\Hard Disk\..." is served by the tool's own mount of DSK1: when the host has no
// kernel mount of it.
bool OnOwnMount(const wchar_t* path) {
    return path != nullptr && HasHardDiskPrefix(path) && HostMountPoint(FLASH_DISK).empty();
}

// The part of a "\Hard Disk\..." path below the volume's root.
const wchar_t* BelowHardDisk(const wchar_t* path) {
    return path + wcslen(HARD_DISK_PREFIX);
}

}  // namespace

const HostServices& Host() {
    if (g_host == nullptr) {
        static LinuxPlatform linuxHost;
        g_host = &linuxHost.Services();
    }
    return *g_host;
}

void SetHost(const HostServices* services) {
    g_host = services;
}

void SetHardDiskVolume(HardDiskVolume* volume) {
    g_hardDisk = volume;
}

LinuxPlatform::LinuxPlatform()
    : services_{*this, *this, *this, *this, *this, *this, *this, *this} {
    // A calling program that has gone away must not end the run.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

void LinuxPlatform::Defer(bool defer) {
    g_deferInterrupts = defer ? 1 : 0;
    // An interrupt recorded while deferred ends the run once the job has finished.
    if (!defer && g_interruptSignal != 0)
        g_deferInterrupts = 1;
}

int LinuxPlatform::Signal() {
    return g_interruptSignal;
}

LinuxPlatform::~LinuxPlatform() {
    AllowSuspend();
}

std::string LinuxPlatform::HostPath(const wchar_t* path) {
    if (path == nullptr)
        return {};
    if (!HasHardDiskPrefix(path))
        return ToUtf8(path);
    std::string mountPoint = HostMountPoint(FLASH_DISK);
    if (mountPoint.empty())
        return {};
    std::wstring rest = path + wcslen(HARD_DISK_PREFIX);
    for (wchar_t& c : rest) {
        if (c == L'\\')
            c = L'/';
    }
    return mountPoint + "/" + ToUtf8(rest);
}

std::unique_ptr<File> LinuxPlatform::OpenFile(const wchar_t* path, FileMode mode) {
    if (OnOwnMount(path))
        return g_hardDisk != nullptr ? g_hardDisk->OpenFile(BelowHardDisk(path), mode) : nullptr;
    std::string host = HostPath(path);
    if (host.empty())
        return nullptr;
    int flags = mode == FileMode::Read     ? O_RDONLY
                : mode == FileMode::Create ? O_RDWR | O_CREAT | O_TRUNC
                                           : O_RDWR;
    int fd = open(host.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return MakeHostFile(fd, mode != FileMode::Read);
}

u32 LinuxPlatform::GetFileAttributes(const wchar_t* path) {
    if (OnOwnMount(path)) {
        return g_hardDisk != nullptr ? g_hardDisk->GetFileAttributes(BelowHardDisk(path))
                                     : INVALID_FILE_ATTRIBUTES;
    }
    std::string host = HostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return INVALID_FILE_ATTRIBUTES;
    u32 attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

bool LinuxPlatform::SetFileAttributes(const wchar_t* path, u32 attributes) {
    if (OnOwnMount(path))
        return g_hardDisk != nullptr && g_hardDisk->SetFileAttributes(BelowHardDisk(path), attributes);
    std::string host = HostPath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (mode & ~0222) : (mode | S_IWUSR);
    return chmod(host.c_str(), mode) == 0;
}

bool LinuxPlatform::DeleteFile(const wchar_t* path) {
    std::string host = HostPath(path);
    return !host.empty() && unlink(host.c_str()) == 0;
}

bool LinuxPlatform::ReplaceFile(const wchar_t* from, const wchar_t* to) {
    std::string a = HostPath(from), b = HostPath(to);
    if (a.empty() || b.empty() || rename(a.c_str(), b.c_str()) != 0)
        return false;
    // The new name is durable only once its directory is on the medium.
    std::string dir = b.find('/') == std::string::npos ? "." : b.substr(0, b.rfind('/') + 1);
    int fd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

bool LinuxPlatform::ReadLine(wchar_t* buffer, int count) {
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
        int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        for (int k = 0; k < extra; ++k) {
            int d = getchar();
            if (d == EOF)
                break;
            seq += static_cast<char>(d);
        }
        std::wstring wide = FromUtf8(seq);
        buffer[n++] = wide.empty() ? L'?' : wide[0];
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return any;
}

int LinuxPlatform::ReadChar() {
    int c = getchar();
    return c == EOF ? -1 : c;
}

void LinuxPlatform::Debug(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    const char* target = getenv("VODRA_DEBUG_OUTPUT");
    if (target != nullptr && strcmp(target, "-") == 0) {
        fwrite(bytes.data(), 1, bytes.size(), stderr);
        fflush(stderr);
    } else if (target != nullptr && *target != 0) {
        FILE* f = fopen(target, "ae");
        if (f != nullptr) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
    } else {
        openlog("vodra", LOG_PID, LOG_USER);
        syslog(LOG_DEBUG, "%s", bytes.c_str());
    }
}

void LinuxPlatform::Error(const wchar_t* text) {
    std::string bytes = ToUtf8(text);
    fwrite(bytes.data(), 1, bytes.size(), stderr);
    fflush(stderr);
}

u32 LinuxPlatform::Tick() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u +
                            static_cast<u64>(ts.tv_nsec) / 1000000u);
}

LocalTime LinuxPlatform::Now() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    LocalTime t;
    t.wYear = static_cast<u16>(tm.tm_year + 1900);
    t.wMonth = static_cast<u16>(tm.tm_mon + 1);
    t.wDay = static_cast<u16>(tm.tm_mday);
    t.wHour = static_cast<u16>(tm.tm_hour);
    t.wMinute = static_cast<u16>(tm.tm_min);
    t.wSecond = static_cast<u16>(tm.tm_sec);
    return t;
}

void LinuxPlatform::Sleep(u32 milliseconds) {
    // The pauses of a second or more that let an operator read a job's last text are
    // of no use to a script.
    const char* noPause = getenv("VODRA_NO_PAUSE");
    if (milliseconds >= 1000 && noPause != nullptr && strcmp(noPause, "1") == 0)
        return;
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void LinuxPlatform::PreventSuspend() {
    if (inhibitFd_ >= 0 || access("/run/systemd/system", F_OK) != 0)
        return;
    // systemd-inhibit holds a logind sleep lock for as long as its child runs.
    const char* argv[] = {"systemd-inhibit", "--what=sleep:idle",
                          "--who=vodra",     "--why=disk imaging job",
                          "--mode=block",    "sleep",
                          "2147483647",      nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "systemd-inhibit", &actions, nullptr, const_cast<char**>(argv),
                     environ) == 0) {
        inhibitFd_ = static_cast<int>(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void LinuxPlatform::AllowSuspend() {
    if (inhibitFd_ < 0)
        return;
    kill(static_cast<pid_t>(inhibitFd_), SIGTERM);
    waitpid(static_cast<pid_t>(inhibitFd_), nullptr, 0);
    inhibitFd_ = -1;
}

void LinuxPlatform::Reset() {
    sync();
    const char* how = getenv("VODRA_RESET");
    if (how == nullptr || *how == 0) {
        Debug(L"reset requested\n");
        return;
    }
    if (strcmp(how, "reboot") == 0) {
        sync();
        reboot(RB_AUTOBOOT);
        return;
    }
    // The operator's own reset command.
    const char* argv[] = {"/bin/sh", "-c", how, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        waitpid(pid, nullptr, 0);
    }
}

void LinuxPlatform::CallerLine(int descriptor, const char* line) {
    std::string text = std::string(line) + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(descriptor, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}
