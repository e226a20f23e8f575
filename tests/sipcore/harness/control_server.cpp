/*
 * Serves newline-delimited JSON requests over loopback TCP from the calling thread's event loop.
 * Open binds the listener and hands it to the loop; from then on readiness callbacks accept
 * connections, gather bytes in a buffer per connection and cut them into lines. Serve turns one
 * line into one reply by trying a hook, then a facade operation, then a policy merge. Nothing here
 * takes a lock, so the connection map and the facade owner must be used from the loop's thread
 * alone.
 */
#include "tests/sipcore/harness/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "platform/thread_loop.h"
#include "runtime/dispatcher_thread.h"
#include "sip/core/server_lib_sip.h"
#include "tests/sipcore/testkit/harness_policy.h"
#include "tests/sipcore/testkit/invoke_table.h"

namespace {

// The id may be any JSON value and is written back with its own type; without one the key is left
// out.
void WriteId(JsonWriterSIP& w, const rapidjson::Value* id) {
    if (!id) return;
    w.Key("id");
    id->Accept(w);
}

std::string ErrorReply(const rapidjson::Value* id, const std::string& error) {
    rapidjson::StringBuffer b;
    JsonWriterSIP w(b);
    w.StartObject();
    WriteId(w, id);
    w.Key("ok");
    w.Bool(false);
    w.Key("error");
    w.String(error.c_str());
    w.EndObject();
    return b.GetString();
}

// {"id":..., "ok": true, "result": <raw JSON>}
std::string ResultReply(const rapidjson::Value* id, const char* raw, std::size_t length) {
    rapidjson::StringBuffer b;
    JsonWriterSIP w(b);
    w.StartObject();
    WriteId(w, id);
    w.Key("ok");
    w.Bool(true);
    w.Key("result");
    // The bytes go in unchecked, so raw must already be one complete JSON value. The type argument
    // does not change the output, so a null or array result works as well.
    w.RawValue(raw, length, rapidjson::kObjectType);
    w.EndObject();
    return b.GetString();
}

}  // namespace

CControlServerSIP::CControlServerSIP(HarnessContextSIP& context, const CHarnessHooksSIP& hooks)
    : context_(context), hooks_(hooks) {}

CControlServerSIP::~CControlServerSIP() {
    // Close erases from connections_, which would invalidate the iterator of a loop over that map,
    // so the descriptors are copied first.
    std::vector<int> fds;
    for (const auto& c : connections_) fds.push_back(c.first);
    for (int fd : fds) Close(fd);
    if (listenFd_ >= 0) {
        if (loop_) loop_->RemoveWatch(listenFd_);
        ::close(listenFd_);
    }
}

bool CControlServerSIP::Open(std::string& error) {
    loop_ = GetThreadLoop();
    if (!loop_) {
        error = "not on a dispatcher thread";
        return false;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;  // the system picks a free port: nothing can take it between choice and bind
    socklen_t length = sizeof a;
    // The tests stop at the first failure, so errno still belongs to the call that failed.
    // getsockname then overwrites the address with the port the system picked.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        error = std::strerror(errno);
        return false;
    }
    port_ = ntohs(a.sin_port);
    return loop_->AddWatch(listenFd_, KezPlatform::kFdRead, [this](uint32_t) { OnListenReady(); });
}

void CControlServerSIP::OnListenReady() {
    // One readiness event can stand for several waiting clients, so this accepts until none is
    // left. The listener is non-blocking, so the last accept4 fails instead of stalling the loop.
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        // The entry is made before the watch, so OnReadable finds its buffer from the first event
        // on.
        connections_[fd].fd = fd;
        if (!loop_->AddWatch(fd, KezPlatform::kFdRead, [this, fd](uint32_t) { OnReadable(fd); })) {
            connections_.erase(fd);
            ::close(fd);
        }
    }
}

void CControlServerSIP::Close(int fd) {
    // The watch goes while the number still names this connection: after the close, the system may
    // give the same number to the next client. The erase also destroys the input buffer, so
    // callers must not touch it afterwards.
    loop_->RemoveWatch(fd);
    ::close(fd);
    connections_.erase(fd);
}

bool CControlServerSIP::Send(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A non-blocking send may take only part: if 60000 of 100000 bytes go out, the next pass
        // starts at offset 60000. MSG_NOSIGNAL turns a vanished client into an error return
        // instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // With the socket buffer full, this waits up to 5000 ms for room and holds up the whole
        // loop meanwhile. Each further full buffer gets a new wait.
        pollfd p{fd, POLLOUT, 0};
        // A client that stops reading for seconds is dropped.
        if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 5000) == 1) continue;
        return false;
    }
    return true;
}

void CControlServerSIP::OnReadable(int fd) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero bytes means that the client closed its side. EAGAIN and EINTR are no failures and leave
    // the connection open for the next event.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Close(fd);
        return;
    }
    if (n < 0) return;
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    it->second.input.append(buffer, static_cast<std::size_t>(n));
    // Reads do not follow line ends: from "a\nb\nc" two requests are served, and "c" stays
    // buffered until its line end arrives.
    for (;;) {
        // Served one at a time: a request may close this connection (or the harness).
        it = connections_.find(fd);
        if (it == connections_.end()) return;
        std::string& input = it->second.input;
        const std::size_t end = input.find('\n');
        if (end == std::string::npos) {
            if (input.size() > kMaxLine) {
                Send(fd, ErrorReply(nullptr, "request line too long") + "\n");
                Close(fd);
            }
            return;
        }
        // The line is copied and cut from the buffer before it is served, because serving it may
        // destroy the buffer that input refers to.
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!Send(fd, Serve(line) + "\n")) {
            Close(fd);
            return;
        }
    }
}

std::string CControlServerSIP::Serve(const std::string& line) {
    rapidjson::Document request;
    request.Parse(line.c_str(), line.size());
    if (request.HasParseError() || !request.IsObject())
        return ErrorReply(nullptr, request.HasParseError()
                                       ? rapidjson::GetParseError_En(request.GetParseError())
                                       : "a request is a JSON object");
    auto member = [&](const char* name) -> const rapidjson::Value* {
        auto m = request.FindMember(name);
        return m == request.MemberEnd() ? nullptr : &m->value;
    };
    const rapidjson::Value* id = member("id");
    // A hook may name an operation of its own ("script"): hooks are looked at first.

    if (const rapidjson::Value* hook = member("hook")) {
        // GetString is valid only on a string, so a name of another type is treated like an
        // unknown one.
        const HarnessHookSIP* h = hook->IsString() ? hooks_.Find(hook->GetString()) : nullptr;
        if (!h) return ErrorReply(id, "unknown hook");
        // The hook writes into a buffer of its own, so JSON left half written by a failing hook
        // never reaches the reply.
        rapidjson::StringBuffer rb;
        JsonWriterSIP rw(rb);
        std::string error;
        if (!(*h)(context_, request, rw, error)) return ErrorReply(id, error);
        return ResultReply(id, rb.GetString(), rb.GetSize());
    }
    if (const rapidjson::Value* op = member("op")) {
        const auto* invoker =
            op->IsString() ? FindInvokerSIP(FacadeOperationsSIP(), op->GetString()) : nullptr;
        if (!invoker) return ErrorReply(id, "unknown operation");
        static const rapidjson::Value kNoArgs(rapidjson::kArrayType);
        const rapidjson::Value* args = member("args");
        InvokeReplySIP reply;
        if (!invoker->call(context_.owner, args ? *args : kNoArgs, reply)) return ErrorReply(id, reply.error);
        // Read before the next line is served, so that no later request can replace the code this
        // operation left.
        const int32_t lastError = context_.owner.GetLastErrorCode();
        rapidjson::StringBuffer b;
        JsonWriterSIP w(b);
        w.StartObject();
        WriteId(w, id);
        w.Key("ok");
        w.Bool(true);
        w.Key("result");
        WriteArgJson(w, reply.result);
        w.Key("outs");
        WriteArgsJson(w, reply.outs);
        w.Key("last_error");
        w.Int(lastError);
        w.EndObject();
        return b.GetString();
    }
    if (const rapidjson::Value* policy = member("policy")) {
        if (!context_.owner.Policy().Merge(*policy)) return ErrorReply(id, "a policy is a JSON object");
        const std::string text = context_.owner.Policy().Text();
        return ResultReply(id, text.c_str(), text.size());
    }
    return ErrorReply(id, "a request has \"op\", \"hook\" or \"policy\"");
}
