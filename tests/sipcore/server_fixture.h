#pragma once
// The core's own server object in process, as the SIP layer owns it: an owner thread
// named like the layer's, a logging owner over CMainServerSIP with the media stand-in,
// and plain sockets that play the peers. Usable from gtests and from a forked child.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace sipcoretest {

class ServerCore {
  public:
    static constexpr const char* kOwner = "xKezSIPLayerExThreadUI";

    // With the server objects `factory` builds: the core's own with the media stand-in
    // unless told otherwise.
    explicit ServerCore(MainServerFactorySIP factory = CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make))
        : factory_(std::move(factory)) {}
    ~ServerCore() { Stop(); }
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // The owner thread, the facade, and Initialize.
    bool Start() {
        if (!owner_.IsThreadRunning() && !owner_.StartThread(kOwner, 0, true)) return false;
        bool ok = false;
        owner_.Call([&] {
            core_ = std::make_unique<CLoggingOwnerSIP>(factory_, log, react);
            ok = core_->Initialize();
        });
        return ok;
    }
    void Stop() {
        if (owner_.IsThreadRunning()) owner_.Call([&] { core_.reset(); });
    }
    CLoggingOwnerSIP& Core() { return *core_; }
    // Runs `fn` on the owner thread and waits.
    void OnOwner(const std::function<void(CLoggingOwnerSIP&)>& fn) {
        owner_.Call([&] { fn(*core_); });
    }
    // Runs `fn` on the server thread with the server object and waits.
    bool OnServer(const std::function<void(CMainServerSIP&)>& fn) {
        bool found = false;
        bool ran = false;
        owner_.Call([&] {
            ran = core_->RunServerHook([&](CServerDispatcherSIP& d) {
                if (auto* s = dynamic_cast<CMainServerSIP*>(d.Server())) {
                    found = true;
                    fn(*s);
                }
            });
        });
        return ran && found;
    }
    // Every caller is `line`, which asks for login "phone" and `password` when one is
    // given (a catch-all line) and offers every call without one; false when the server
    // object is not reached.
    bool CatchAllLine(const std::string& password = "", int32_t line = 1) {
        return OnServer([password, line](CMainServerSIP& s) {
            s.SetIncomingAccountHook([password, line](const CMsgSIP&, CCallAccountSIP& account) {
                account.kind = CCallAccountSIP::kLine;
                account.lineId = line;
                if (!password.empty()) {
                    account.login.AssignText("phone");
                    account.password.AssignText(password.c_str());
                }
                return true;
            });
        });
    }
    // Opens a transport on a port the system picks; its port, or -1.
    int Open(int transport, const char* ip = "127.0.0.1", const char* certificate = "") {
        bool ok = false;
        OnOwner([&](CLoggingOwnerSIP& c) {
            if (transport == kTransportUDP) ok = c.OpenNetworkUDP(ip, 0);
            if (transport == kTransportTCP) ok = c.OpenNetworkTCP(ip, 0);
            if (transport == kTransportTLS) ok = c.OpenNetworkTLS(ip, 0, certificate);
        });
        int port = -1;
        if (ok) OnServer([&](CMainServerSIP& s) { port = s.ListenPort(transport); });
        return port;
    }

    CCallbackLogSIP log;
    // Runs on the owner thread after each callback is logged (set before Start).
    CLoggingOwnerSIP::React react;

  private:
    MainServerFactorySIP factory_;
    KezTest::FnThread owner_;
    std::unique_ptr<CLoggingOwnerSIP> core_;
};

// A dial of the server object from agent, with line credentials agent/pw, to `user` at a
// peer on 127.0.0.1:`port` over UDP (its Request-URI with that port); the call's id,
// known to the dispatcher, or -1. Runs on the server thread.
inline int32_t DialPeerSIP(CMainServerSIP& s, int port, const std::string& user, int32_t timing = 0,
                           const char* pipe = "") {
    CMsgSIP prepared;
    CAddrSIP peer;
    if (!s.CapturePeerSIP(kTransportUDP, "127.0.0.1", port, peer)) return -1;
    prepared.SetPeer(peer);
    CRequestAddrSIP addr;
    addr.from.AssignText("<sip:agent@127.0.0.1>");
    addr.to.AssignText(("<sip:" + user + "@127.0.0.1>").c_str());
    addr.requestUri.AssignText(("sip:" + user + "@127.0.0.1:" + std::to_string(port)).c_str());
    addr.contactUser.AssignText("agent");
    addr.login.AssignText("agent");
    CCallAccountSIP account;
    account.kind = CCallAccountSIP::kLine;
    account.credLogin.AssignText("agent");
    account.credPassword.AssignText("pw");
    const int32_t id = s.DialRequest(prepared, addr, account, "3", timing, pipe, "");
    if (id != -1) s.Dispatcher().AddKnownCall(id, -1);
    return id;
}

// A peer over UDP or TCP on 127.0.0.1.
class SipPeer {
  public:
    ~SipPeer() { Close(); }
    bool Connect(int transport, int port) {
        Close();
        const bool udp = transport == kTransportUDP;
        fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        input_.clear();
    }
    bool Send(const std::string& text) {
        return fd_ >= 0 &&
               ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next datagram, or what the stream has given when a whole message came; empty
    // after `ms` without one.
    std::string Receive(int ms = 2000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (const std::size_t cut = WholeMessage(); cut) {
                std::string msg = input_.substr(0, cut);
                input_.erase(0, cut);
                return msg;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return "";
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    int LocalPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        return fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port)
                                                                                          : -1;
    }
    int Fd() const { return fd_; }

  private:
    // The length of the first whole message in the input (head and Content-Length body).
    std::size_t WholeMessage() const {
        const std::size_t head = input_.find("\r\n\r\n");
        if (head == std::string::npos) return 0;
        std::size_t body = 0;
        const std::size_t at = input_.find("Content-Length:");
        if (at != std::string::npos && at < head) body = std::stoul(input_.substr(at + 15));
        const std::size_t total = head + 4 + body;
        return input_.size() >= total ? total : 0;
    }

    int fd_ = -1;
    std::string input_;
};

// Threads of this process whose name starts so (the kernel keeps 15 characters).
inline int CountThreadsNamed(const std::string& prefix) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

// A request as a phone would write it.
inline std::string RequestText(const std::string& method, const std::string& callId, int cseq,
                               const std::string& transport, const std::string& extra = "",
                               const std::string& to = "<sip:agent@127.0.0.1>",
                               const std::string& body = "") {
    return method + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/" + transport +
           " 127.0.0.1:5999;branch=z9hG4bK" + callId + std::to_string(cseq) +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:phone@127.0.0.1>;tag=ph" + callId + "\r\nTo: " + to +
           "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The records of that name among `records` (for the log's WaitFor, which holds its lock).
inline std::size_t Named(const std::vector<CallbackRecordSIP>& records, const char* name) {
    std::size_t n = 0;
    for (const auto& r : records) n += r.name == name;
    return n;
}

// The status code of a response text, 0 when it is none.
inline int StatusOf(const std::string& text) {
    if (text.rfind("SIP/2.0 ", 0) != 0 || text.size() < 11) return 0;
    return std::atoi(text.c_str() + 8);
}

// The value of the first header of that name (exact case), empty when absent.
inline std::string HeaderOf(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + 3 + name.size();
    while (start < text.size() && text[start] == ' ') ++start;
    return text.substr(start, text.find("\r\n", start) - start);
}

}  // namespace sipcoretest
