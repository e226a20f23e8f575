#pragma once
// Test helper: the process's socket error sink for the length of a test, keeping every
// line reported to it.

#include <mutex>
#include <string>
#include <vector>

#include "net/socket_error.h"

namespace KezTest {

struct SocketErrorSink : CKezSocketErrorHandler {
    SocketErrorSink() { InstallSocketErrorHandler(); }
    ~SocketErrorSink() override { UninstallSocketErrorHandler(); }
    void OnSocketError(int32_t, const char* text) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.emplace_back(text);
    }
    // The lines so far.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    // The lines so far, which are then forgotten.
    std::vector<std::string> Drain() {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::string> out;
        out.swap(m_lines);
        return out;
    }
    bool Has(const std::string& part) {
        for (const std::string& l : Lines())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

  private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

}  // namespace KezTest
