// The Linux host's services as Host() gives them, and its signals, clock and power.

#include "host/linux_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ui/terminal_screen.h"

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
    // The process ends here, past every exit handler: the window's picture must not
    // stay on the terminal.
    TerminalRestoreConsole();
    signal(signo, SIG_DFL);
    raise(signo);
}
const HostServices* g_host = nullptr;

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

LinuxInterrupts::LinuxInterrupts() {
    // A calling program that has gone away must not end the run, nor a file that
    // reaches the size limit of the process: its write fails (EPIPE, EFBIG) and the
    // job reports it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    // One interrupt at a time: a second one must not end the process while the first
    // is still giving the terminal back.
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signo);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

void LinuxInterrupts::Defer(bool defer) {
    g_deferInterrupts = defer ? 1 : 0;
    // An interrupt recorded while deferred ends the run once the job has finished.
    if (!defer && g_interruptSignal != 0)
        g_deferInterrupts = 1;
}

int LinuxInterrupts::Signal() {
    return g_interruptSignal;
}

LinuxPower::~LinuxPower() {
    LinuxPower::AllowSuspend();
}

u32 LinuxClock::Tick() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000u +
                            static_cast<u64>(ts.tv_nsec) / 1000000u);
}

SystemTime LinuxClock::Now() {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    SystemTime t{};
    t.wYear = static_cast<u16>(tm.tm_year + 1900);
    t.wMonth = static_cast<u16>(tm.tm_mon + 1);
    t.wDayOfWeek = static_cast<u16>(tm.tm_wday);
    t.wDay = static_cast<u16>(tm.tm_mday);
    t.wHour = static_cast<u16>(tm.tm_hour);
    t.wMinute = static_cast<u16>(tm.tm_min);
    t.wSecond = static_cast<u16>(tm.tm_sec);
    return t;
}

u64 LinuxClock::UnixSeconds() {
    const time_t now = time(nullptr);
    return now < 0 ? 0 : static_cast<u64>(now);
}

void LinuxClock::Sleep(u32 milliseconds) {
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

void LinuxPower::PreventSuspend() {
    if (inhibitPid_ >= 0 || access("/run/systemd/system", F_OK) != 0)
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
        inhibitPid_ = static_cast<int>(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
}

void LinuxPower::AllowSuspend() {
    if (inhibitPid_ < 0)
        return;
    kill(static_cast<pid_t>(inhibitPid_), SIGTERM);
    waitpid(static_cast<pid_t>(inhibitPid_), nullptr, 0);
    inhibitPid_ = -1;
}

void LinuxPower::Reset() {
    sync();
    const char* how = getenv("VODRA_RESET");
    if (how == nullptr || *how == 0) {
        console_.Debug(L"reset requested\n");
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
