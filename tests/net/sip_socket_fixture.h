// Test fixture: a SIP server thread that owns a SIP socket facade, and a facade that records
// its five events (and, when asked, answers every request it receives).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/sip_socket.h"
#include "net/sip_socket_main.h"
#include "runtime/dispatcher_thread.h"

namespace siptest {

// A request with the headers the responder copies into its answer.
inline std::string Sip(const std::string& method, int cseq, const std::string& body = "",
                       const std::string& callId = "c") {
    return method + " sip:u@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK" +
           std::to_string(cseq) + "\r\nCall-ID: " + callId + std::to_string(cseq) +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline void SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
}

// Reads until `n` bytes arrived, the peer closed, or the time ran out.
inline std::string ReadSome(int fd, size_t n, int ms = 10000) {
    std::string got;
    char buf[8192];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0) break;
        got.append(buf, size_t(r));
    }
    return got;
}

// Whether the peer closed `fd` (a read gives 0 or an error) within `ms`.
inline bool PeerClosed(int fd, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
}

class ServerThread final : public CKezThreadUILib {
  public:
    ServerThread() { StartThread("xKezServerThreadSIP", 4000000); }
    ~ServerThread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void* pointer, uint64_t) override {
        (*static_cast<std::function<void()>*>(pointer))();
    }
    // Runs `fn` on the thread and waits.
    void Call(std::function<void()> fn) { ASSERT_TRUE(PostMessageToThread(1, &fn, 0, true)); }
};

struct Event {
    int transport;
    std::string kind;
    std::string data;
    CSocketPeerHandle handle;
    bool onOwnerThread;
};

class RecordingFacade : public CKezSocketLibSIP {
  public:
    explicit RecordingFacade(ServerThread* owner) : m_owner(owner) {}

    // When set, every request that arrives is answered "200 OK" over the same peer.
    bool respond = false;
    // When set, runs inside every event, after it was recorded (on the owner thread).
    std::function<void(const std::string& kind)> hook;

    void OnSocketAccepted(int t, const CSocketPeerHandle& h) override { Add(t, "accepted", "", h); }
    void OnSocketConnected(int t, const CSocketPeerHandle& h) override { Add(t, "connected", "", h); }
    void OnSocketConnectFailed(int t, const CSocketPeerHandle& h) override {
        Add(t, "connect failed", "", h);
    }
    void OnSocketClosed(int t, const CSocketPeerHandle& h) override { Add(t, "closed", "", h); }
    void OnSocketData(int t, const char* data, int length, const CSocketPeerHandle& h) override {
        std::string text(data, size_t(length));
        if (respond && text.rfind("SIP/2.0", 0) != 0) {
            std::string reply = Answer(text);
            SendToPeer(h, reply.data(), int(reply.size()));
        }
        Add(t, "data", std::move(text), h);
    }

    // A minimal answer: the request's Via, From, To, Call-ID and CSeq copied into a 200.
    static std::string Answer(const std::string& request) {
        std::string out = "SIP/2.0 200 OK\r\n";
        size_t pos = request.find("\r\n");
        while (pos != std::string::npos && pos + 2 < request.size()) {
            size_t end = request.find("\r\n", pos + 2);
            std::string line = request.substr(pos + 2, end - pos - 2);
            if (line.empty()) break;
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            for (const char* h : {"via:", "from:", "to:", "call-id:", "cseq:", "v:", "f:", "t:", "i:"})
                if (lower.rfind(h, 0) == 0) out += line + "\r\n";
            pos = end;
        }
        return out + "Content-Length: 0\r\n\r\n";
    }

    bool WaitFor(std::function<bool(const std::vector<Event>&)> pred, int ms = 15000) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(m_events); });
    }
    size_t Count(const std::string& kind, int transport = -1) {
        std::lock_guard<std::mutex> g(m_lock);
        return size_t(std::count_if(m_events.begin(), m_events.end(), [&](const Event& e) {
            return e.kind == kind && (transport < 0 || e.transport == transport);
        }));
    }
    bool WaitCount(const std::string& kind, size_t n, int ms = 15000) {
        return WaitFor(
            [&](const std::vector<Event>& ev) {
                return size_t(std::count_if(ev.begin(), ev.end(),
                                            [&](const Event& e) { return e.kind == kind; })) >= n;
            },
            ms);
    }
    // Copies of the recorded events; their handles are used on the owner thread only.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.clear();
    }

  private:
    void Add(int t, std::string kind, std::string data, const CSocketPeerHandle& h) {
        bool own = m_owner->GetThreadObject()->IsCurrentThread();
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_events.push_back({t, kind, std::move(data), h, own});
            m_changed.notify_all();
        }
        if (hook) hook(kind);
    }

    ServerThread* m_owner;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

}  // namespace siptest
