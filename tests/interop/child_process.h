// Starts an outside program for an interop test, with its standard input fed from a pipe
// and its output collected in a file; ended by the test or, at the latest, by the destructor.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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

class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& outputFile) : m_output(outputFile) {
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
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
    std::string Output() const {
        std::ifstream f(m_output);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    std::string m_output;
};

}  // namespace interop
