/*
 * Starts server programs for tests and stops them again. LaunchServer takes a loopback port the
 * kernel reports free, builds the command line for it, forks the program and polls until the port
 * accepts, trying up to five times with a newly picked port. The returned object owns the child
 * and ends it when destroyed. LaunchNginx adds a configuration file, written anew for each port
 * tried.
 */
#include "support/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

// Binding port 0 lets the kernel pick. The port is free again once s is closed, so another process
// can take it first; LaunchServer's retries cover that. Gives 0 on failure.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u16>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

std::string FindNginx() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(p, X_OK) == 0)
            return p;
    }
    return {};
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& log, int port)
    : port_(port) {
    const pid_t parent = getpid();
    // A failed fork leaves pid_ at -1, which the other methods treat as no child.
    pid_ = fork();
    if (pid_ != 0)
        return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent)
        _exit(127);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit keeps the child from running the parent's exit
    // handlers.
    _exit(127);
}

ServerProcess::~ServerProcess() {
    if (pid_ <= 0)
        return;
    // Allows 100 * 50 ms = 5 s for the child to end by itself before Kill.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(50 * 1000);
    }
    Kill();
}

bool ServerProcess::Ready() {
    for (int i = 0; i < 200; ++i) {
        // An exited child is reaped here, and pid_ is cleared so that no later signal goes to a
        // reused process number.
        if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (Accepts(port_))
            return true;
        usleep(50 * 1000);
    }
    return false;
}

void ServerProcess::Kill() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::unique_ptr<ServerProcess> LaunchServer(
    const std::function<std::vector<std::string>(int port)>& argv, const std::string& log,
    int* port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        *port = FreePort();
        auto server = std::make_unique<ServerProcess>(argv(*port), log, *port);
        if (server->Ready())
            return server;
    }
    return nullptr;
}

std::unique_ptr<ServerProcess> LaunchNginx(const std::string& binary, const std::string& prefix,
                                           const std::function<std::string(int port)>& serverLines,
                                           const std::string& log, int* port) {
    const auto argv = [&](int p) {
        // In the foreground and without a master process, the forked process is the server itself,
        // so signals to pid_ reach it.
        std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n";
        if (geteuid() == 0)
            conf += "user root;\n";
        conf += "error_log " + prefix + "/error.log;\npid " + prefix + "/nginx.pid;\n";
        conf += "events { worker_connections 128; }\nhttp {\n  access_log off;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string("  ") + temp + "_temp_path " + prefix + "/" + temp + ";\n";
        conf += "  server {\n" + serverLines(p) + "  }\n}\n";
        WriteBytes(prefix + "/nginx.conf", std::vector<u8>(conf.begin(), conf.end()));
        return std::vector<std::string>{binary, "-p", prefix, "-c", prefix + "/nginx.conf"};
    };
    return LaunchServer(argv, log, port);
}
