// Servers the tests run on 127.0.0.1 (nginx, or a script of their own): a free port,
// whether something accepts there, and the server process, which goes with the test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A port on 127.0.0.1 that nothing listens on now.
int FreePort();

// True when something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

// The nginx binary, or "" when it is not installed.
std::string FindNginx();

// A server process of the test: its output goes to a log file; it is stopped (and
// reaped) when the object goes, and killed with the test's process when that dies
// without its destructors (a crash, a kill at a timeout).
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& argv, const std::string& log, int port);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Waits until the server accepts connections; false when it ended instead.
    bool Ready();

    // Gone at once, as a server that crashes: every connection is cut.
    void Kill();

  private:
    pid_t pid_ = -1;
    int port_;
};

// Starts the server that argv(port) gives on a free port, its output in log. A port
// that another test took between the look and the start makes the server end: another
// port is tried. Null when none worked; *port is the one it listens on.
std::unique_ptr<ServerProcess> LaunchServer(
    const std::function<std::vector<std::string>(int port)>& argv, const std::string& log,
    int* port);

// nginx run from prefix (its configuration, pid, error log and temporary files there)
// in the foreground, one worker, with one server: serverLines(port) is what stands
// inside its "server { }", listen included. Null when it did not start.
std::unique_ptr<ServerProcess> LaunchNginx(const std::string& binary, const std::string& prefix,
                                           const std::function<std::string(int port)>& serverLines,
                                           const std::string& log, int* port);
