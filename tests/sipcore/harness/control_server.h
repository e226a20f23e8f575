#pragma once
// The harness's control socket: TCP on 127.0.0.1 at a port the system picks, one JSON
// request per line, one JSON reply per line, served on the owner's thread (which is the
// thread that may call the facade). Requests:
//
//   {"op": name, "args": [...]}      a facade operation; reply result, outs, last_error
//   {"hook": name, ...}              a test hook (harness_hooks.h); reply result
//   {"policy": {...}}                merged into the policy; reply the whole policy
//
// A request may carry "id", which the reply repeats. A line longer than 1 MiB closes its
// connection; anything else that cannot be served gets {"ok": false, "error": ...}.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tests/sipcore/harness/harness_hooks.h"

namespace KezPlatform {
class ThreadLoop;
}

class CControlServerSIP {
  public:
    static constexpr std::size_t kMaxLine = 1 << 20;

    CControlServerSIP(HarnessContextSIP& context, const CHarnessHooksSIP& hooks);
    ~CControlServerSIP();
    CControlServerSIP(const CControlServerSIP&) = delete;
    CControlServerSIP& operator=(const CControlServerSIP&) = delete;

    // Listens on the calling thread's loop; false (with errno in `error`) when it cannot.
    bool Open(std::string& error);
    uint16_t Port() const { return port_; }
    // The reply line (no line end) to one request line.
    std::string Serve(const std::string& line);

  private:
    struct Connection {
        int fd = -1;
        std::string input;
    };
    void OnListenReady();
    void OnReadable(int fd);
    void Close(int fd);
    bool Send(int fd, const std::string& text);

    HarnessContextSIP& context_;
    const CHarnessHooksSIP& hooks_;
    KezPlatform::ThreadLoop* loop_ = nullptr;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::map<int, Connection> connections_;
};
