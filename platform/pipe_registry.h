#pragma once
// Message pipes inside the process. A name is known only to this process's registry:
// nothing appears in the filesystem or the abstract socket namespace, so no other
// local process can find a pipe, inject audio into it or listen to it.
//
// A server registers a name and waits for one client at a time. A client open makes a
// socketpair(AF_UNIX, SOCK_SEQPACKET): message boundaries are kept, the client keeps one
// end and the other is handed to the server, which learns of it through NotifyFd().

#include <cstddef>
#include <memory>
#include <string>

namespace KezPlatform {

inline constexpr std::size_t kPipeMessageMax = 4096;

enum class PipeOpenError { None, NotFound, Busy, System };

class PipeListener {
  public:
    // Registers `name`; null (errno set: EEXIST when the name is taken, EINVAL for an
    // empty name) when it cannot.
    static std::unique_ptr<PipeListener> Create(const std::string& name);
    ~PipeListener();  // unregisters; a connection not yet taken is closed
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    const std::string& Name() const { return name_; }
    // Readable while a client's connection waits to be taken.
    int NotifyFd() const { return notifyFd_; }
    // The server's end of the waiting connection (the caller owns it), or -1.
    int TakeConnection();
    // The current client has gone: the next one may connect.
    void ReleaseClient();

  private:
    friend int OpenPipeClient(const std::string& name, PipeOpenError& error);
    friend bool WaitPipeAvailable(const std::string& name, int timeoutMs);
    explicit PipeListener(std::string name, int notifyFd) : name_(std::move(name)), notifyFd_(notifyFd) {}

    std::string name_;
    int notifyFd_;
    // Guarded by the registry lock.
    bool busy_ = false;
    int pendingFd_ = -1;
};

// Opens the client end: the client's fd (non-blocking, close-on-exec), or -1 with the
// reason. Busy when the server already has a client.
int OpenPipeClient(const std::string& name, PipeOpenError& error);

// Waits until `name` exists and has no client, at most `timeoutMs`.
bool WaitPipeAvailable(const std::string& name, int timeoutMs);

}  // namespace KezPlatform
