#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// A child process (the program under test) whose standard output and error are read
// as they come, so that a test can act at a moment of its run: send it a signal,
// kill it. Standard input is /dev/null; env adds NAME=value settings.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0)
                dup2(null, 0);
            unsetenv("VODRA_RESET");
            for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            Wait(10);
        }
        if (fd_ >= 0)
            close(fd_);
    }

    bool Started() const { return pid_ > 0 && fd_ >= 0; }
    pid_t Pid() const { return pid_; }
    const std::string& Output() const { return output_; }

    // Reads until the output holds text or the child closes it; false on the
    // deadline or at the end of the output without the text.
    bool ReadUntil(const std::string& text, int seconds) {
        const time_t deadline = time(nullptr) + seconds;
        while (output_.find(text) == std::string::npos) {
            if (!ReadSome(deadline))
                return false;
        }
        return true;
    }
    // Reads what the child writes next; false on the deadline or at the end of the
    // output.
    bool ReadMore(int seconds) { return ReadSome(time(nullptr) + seconds); }
    // Reads to the end of the output and reaps the child: its exit status or
    // 128 + the signal that ended it; -1 when it has not ended by the deadline.
    int Wait(int seconds) {
        const time_t deadline = time(nullptr) + seconds;
        while (ReadSome(deadline)) {
        }
        for (;;) {
            int status = 0;
            const pid_t got = waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (got < 0 || time(nullptr) > deadline)
                return -1;
            usleep(20000);
        }
    }

  private:
    bool ReadSome(time_t deadline) {
        if (fd_ < 0)
            return false;
        while (time(nullptr) <= deadline) {
            struct pollfd p = {fd_, POLLIN, 0};
            const int r = poll(&p, 1, 200);
            if (r <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                close(fd_);
                fd_ = -1;
                return false;
            }
            output_.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string output_;
};
