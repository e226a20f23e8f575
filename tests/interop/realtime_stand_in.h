// Runs the local stand-in for the Realtime service (tools/realtime-stand-in) for a test:
// one command, then the port from its "ready <port>" line. Its folder holds ca.pem (the
// CA the client trusts), log.jsonl (what it received and sent) and the WAV files.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.h"

namespace interop {

// An empty folder of the system's temporary folder for one test's stand-in, named for the
// test and the process so that tests running side by side never share one.
inline std::string FreshStandInDir(const std::string& prefix, const std::string& name) {
    namespace fs = std::filesystem;
    fs::path d = fs::temp_directory_path() / (prefix + "_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d.string();
}

// What the stand-in needs that is not there ("" when nothing is missing): the Debian
// Python with aiortc, openssl for its certificates, espeak-ng for its speech, and `extra`.
inline std::string MissingForStandIn(const std::vector<std::string>& extra = {}) {
    if (access("/usr/bin/python3", X_OK) != 0) return "/usr/bin/python3 is missing (scripts/bootstrap)";
    std::vector<std::string> programs = {"openssl", "espeak-ng"};
    programs.insert(programs.end(), extra.begin(), extra.end());
    for (const std::string& program : programs)
        if (!ProgramExists(program)) return program + " is missing (scripts/bootstrap installs it)";
    return "";
}

class RealtimeStandIn {
  public:
    static constexpr const char* kPython = "/usr/bin/python3";

    static std::string ScriptPath() {
        return std::string(KEZ_SOURCE_DIR) + "/tools/realtime-stand-in/stand_in.py";
    }

    // Starts it in `dir` (created if needed) with extra arguments such as {"--workers", "2"}
    // and waits for "ready <port>". False when it ended or did not get ready in time; then
    // Output() says why.
    bool Start(const std::string& dir, const std::vector<std::string>& extra = {}, int ms = 60000) {
        m_dir = dir;
        std::filesystem::create_directories(dir);
        std::vector<std::string> argv = {kPython, ScriptPath(), "--dir", dir};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // An output file left by an earlier run must not be read as this one's.
        std::error_code ignored;
        std::filesystem::remove(dir + "/stand_in.out", ignored);
        m_proc = std::make_unique<ChildProcess>(argv, dir + "/stand_in.out");
        if (!m_proc->Started()) return false;
        const std::regex ready("(^|\n)ready ([0-9]+)\n");
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            std::smatch m;
            const std::string out = Output();
            if (std::regex_search(out, m, ready)) {
                m_port = std::stoi(m[2]);
                return true;
            }
            if (m_proc->WaitExit(0, &m_status)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int Port() const { return m_port; }
    const std::string& Dir() const { return m_dir; }
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    std::string Output() const { return m_proc ? m_proc->Output() : std::string(); }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::ifstream f(m_dir + "/log.jsonl");
        for (std::string line; std::getline(f, line);) lines.push_back(line);
        return lines;
    }

    // Closes its standard input, which ends it; false when it was still running after `ms`
    // (it is then killed).
    bool Stop(int ms = 25000, int* status = nullptr) {
        if (!m_proc) return true;
        m_proc->CloseInput();
        return Wait(ms, status);
    }

    // The same by SIGTERM.
    bool Terminate(int ms = 25000, int* status = nullptr) {
        if (!m_proc) return true;
        m_proc->Signal(SIGTERM);
        return Wait(ms, status);
    }

    // The exit status seen when Start failed because the program ended.
    int StartStatus() const { return m_status; }

  private:
    bool Wait(int ms, int* status) {
        const bool ended = m_proc->WaitExit(ms, status);
        if (!ended) m_proc->Kill();
        return ended;
    }

    std::unique_ptr<ChildProcess> m_proc;
    std::string m_dir;
    int m_port = 0;
    int m_status = 0;
};

}  // namespace interop
