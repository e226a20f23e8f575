// Starts an outside program for an interop test, with its standard input fed from a pipe
// and its output collected in a file; ended by the test or, at the latest, by the destructor.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace interop {

inline bool ProgramExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        struct stat st;
        std::string full = dir + "/" + name;
        if (stat(full.c_str(), &st) == 0 && (st.st_mode & S_IXUSR)) return true;
    }
    return false;
}

inline std::string FileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ChildProcess {
  public:
    // `workDir`: the folder the program runs in (programs that leave files there).
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile,
                 const std::string& workDir = "")
        : m_output(outputFile) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        // Emptied here, before the program starts: what the file says afterwards is its own.
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (out >= 0) close(out);
        close(in[0]);
        m_stdin = in[1];
    }
    ~ChildProcess() {
        CloseInput();
        Kill();
    }

    bool Started() const { return m_pid > 0; }
    void Write(const std::string& text) {
        if (m_stdin >= 0) (void)!write(m_stdin, text.data(), text.size());
    }
    void CloseInput() {
        if (m_stdin >= 0) close(m_stdin);
        m_stdin = -1;
    }
    // Waits for the program to end by itself; false when it is still running after `ms`.
    bool WaitExit(int ms, int* status = nullptr) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (m_pid > 0) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                if (status) *status = st;
                return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Sends a signal (SIGTERM for an orderly stop); false when the program has ended.
    bool Signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }
    void Kill() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    std::string Output() const { return FileText(m_output); }
    pid_t Pid() const { return m_pid; }

    // Whether the program is still running (it has not ended by itself).
    bool Running() {
        if (m_pid <= 0) return false;
        int st = 0;
        if (waitpid(m_pid, &st, WNOHANG) != m_pid) return true;
        m_pid = -1;
        return false;
    }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_output;
};

// A loopback port that was free a moment ago (SOCK_STREAM or SOCK_DGRAM). Nothing holds
// it: a test running beside this one may take it before the program that is to use it
// binds it, which StartOnFreePort and TakenPortSaid are for.
inline int FreeLoopbackPort(int type = SOCK_STREAM) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A free loopback port below the system's ephemeral range, for a peer that must keep its
// port across several runs (a phone registered from it): ports the system hands out for
// bind(0) and connect() never land there, so only another explicit choice can take it.
inline int FreeLoopbackPortOutsideEphemeral(int type = SOCK_STREAM) {
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    const int first = 10000;
    if (low - first < 1000) return FreeLoopbackPort(type);
    static std::mt19937 random(
        static_cast<unsigned>(getpid()) * 2654435761u ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = first + static_cast<int>(random() % static_cast<unsigned>(low - first));
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    return FreeLoopbackPort(type);
}

// Whether a program's output says that it could not bind its port (openssl, sipp).
inline bool TakenPortSaid(const std::string& output) {
    for (const char* text : {"Address already in use", "unable to bind", "Unable to bind"})
        if (output.find(text) != std::string::npos) return true;
    return false;
}

// Starts a server program on a free loopback port and waits until it says `readyText`.
// When it ends instead, saying that its port was taken, it is started again on another
// port (a few times). `argsFor` gives the program's arguments for a port. Null when it
// did not come up; `port` is the port it listens on otherwise.
inline std::unique_ptr<ChildProcess> StartOnFreePort(
    const std::function<std::vector<std::string>(int)>& argsFor, const std::string& outputFile,
    const std::string& readyText, int& port, int type = SOCK_STREAM, int waitMs = 10000) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreeLoopbackPort(type);
        auto child = std::make_unique<ChildProcess>(argsFor(port), outputFile);
        if (!child->Started()) return nullptr;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        bool retry = false;
        while (std::chrono::steady_clock::now() < end) {
            if (child->Output().find(readyText) != std::string::npos) return child;
            if (!child->Running()) {
                retry = TakenPortSaid(child->Output());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!retry) return nullptr;
    }
    return nullptr;
}

}  // namespace interop
