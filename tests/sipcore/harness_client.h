#pragma once
// Drives the SIP core harness from a gtest: starts the program (interop::ChildProcess),
// sends it requests over its control socket, and waits with a deadline for lines of its
// callback log. On a failure, Log() and Output() say what the harness saw.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tests/interop/child_process.h"

namespace sipcoretest {

class HarnessClient {
  public:
    // Starts the harness with `extraArgs` and connects to it; Started() tells whether
    // that worked, Error() why not.
    explicit HarnessClient(const std::vector<std::string>& extraArgs = {}) {
        char dir[] = "/tmp/kez-sipcore-XXXXXX";
        if (!::mkdtemp(dir)) {
            error_ = "no temporary folder";
            return;
        }
        dir_ = dir;
        logPath_ = dir_ + "/callbacks.jsonl";
        std::vector<std::string> argv = {KEZ_SIPCORE_HARNESS, "--log", logPath_};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        child_ = std::make_unique<interop::ChildProcess>(argv, dir_ + "/output.txt");
        if (!child_->Started()) {
            error_ = "cannot start " + std::string(KEZ_SIPCORE_HARNESS);
            return;
        }
        if (!WaitReady() || !Connect()) return;
    }
    ~HarnessClient() {
        Stop();
        if (!dir_.empty()) {
            std::remove(logPath_.c_str());
            std::remove((dir_ + "/output.txt").c_str());
            ::rmdir(dir_.c_str());
        }
    }
    HarnessClient(const HarnessClient&) = delete;
    HarnessClient& operator=(const HarnessClient&) = delete;

    // Asks the harness to quit and waits for it; its wait status (a sanitizer's report
    // makes it non-zero), or -1 when it had to be killed.
    int Stop() {
        if (fd_ >= 0) {
            Request(R"({"hook":"quit"})", 2000);
            ::close(fd_);
            fd_ = -1;
        }
        if (!child_) return -1;
        int status = -1;
        if (!child_->WaitExit(10000, &status)) {
            child_->Kill();
            status = -1;
        }
        child_.reset();
        return status;
    }

    bool Started() const { return fd_ >= 0; }
    const std::string& Error() const { return error_; }
    const rapidjson::Document& ReadyLine() const { return ready_; }

    // Sends one request line and reads its reply; a null document when none came in time.
    rapidjson::Document Request(const std::string& json, int timeoutMs = 20000) {
        rapidjson::Document reply;
        // One request per line: line ends inside the JSON are only white space.
        std::string line = json;
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        line += '\n';
        if (fd_ < 0 ||
            ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return reply;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::size_t nl = input_.find('\n');
            if (nl != std::string::npos) {
                reply.Parse(input_.c_str(), nl);
                input_.erase(0, nl + 1);
                return reply;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return reply;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return reply;
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // A facade operation: {"op": name, "args": argsJson}.
    rapidjson::Document Op(const std::string& name, const std::string& argsJson = "[]") {
        return Request(R"({"op":")" + name + R"(","args":)" + argsJson + "}");
    }

    // The callback log, one parsed document per line.
    std::vector<std::shared_ptr<rapidjson::Document>> Lines() const {
        std::vector<std::shared_ptr<rapidjson::Document>> lines;
        std::ifstream f(logPath_);
        std::string line;
        while (std::getline(f, line)) {
            auto d = std::make_shared<rapidjson::Document>();
            d->Parse(line.c_str());
            if (!d->HasParseError()) lines.push_back(d);
        }
        return lines;
    }
    // Waits until a log line after the first `from` lines matches `pred`; returns it, or
    // null after `timeoutMs`.
    std::shared_ptr<rapidjson::Document> WaitLine(const std::function<bool(const rapidjson::Value&)>& pred,
                                                  std::size_t from = 0, int timeoutMs = 10000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            const auto lines = Lines();
            for (std::size_t i = from; i < lines.size(); ++i)
                if (pred(*lines[i])) return lines[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return nullptr;
    }
    // The next callback line of `callback` after the first `from` lines.
    std::shared_ptr<rapidjson::Document> WaitCallback(const std::string& callback, std::size_t from = 0,
                                                      int timeoutMs = 10000) const {
        return WaitLine(
            [&](const rapidjson::Value& l) { return l.HasMember("cb") && callback == l["cb"].GetString(); },
            from, timeoutMs);
    }
    std::size_t LineCount() const { return Lines().size(); }

    std::string Log() const { return ReadFile(logPath_); }
    std::string Output() const { return ReadFile(dir_ + "/output.txt"); }

    static std::string Text(const rapidjson::Value& v) {
        rapidjson::StringBuffer b;
        rapidjson::Writer<rapidjson::StringBuffer> w(b);
        v.Accept(w);
        return b.GetString();
    }

  private:
    static std::string ReadFile(const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool WaitReady() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            std::istringstream out(child_->Output());
            std::string line;
            while (std::getline(out, line)) {
                if (line.find("\"ready\"") == std::string::npos) continue;
                ready_.Parse(line.c_str());
                if (!ready_.HasParseError() && ready_.HasMember("control_port")) return true;
            }
            if (child_->WaitExit(0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        error_ = "the harness did not get ready: " + child_->Output();
        return false;
    }
    bool Connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(ready_["control_port"].GetUint()));
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error_ = "cannot connect to the control socket";
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    std::string dir_, logPath_, error_, input_;
    std::unique_ptr<interop::ChildProcess> child_;
    rapidjson::Document ready_;
    int fd_ = -1;
};

}  // namespace sipcoretest
