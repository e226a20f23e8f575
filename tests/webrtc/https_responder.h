/*
 * Answers real HTTPS requests on loopback with whatever a test's handler returns. Start binds a
 * port and launches the accept loop, which gives each connection a thread running Serve:
 * handshake, parse, record, call the handler, wait out the delay, then write through Reply. One
 * mutex guards the stop flag, the open sockets, the thread list and the recorded requests. The
 * handler runs outside that mutex and possibly on several threads at once, so it must guard its
 * own state, and what it uses must live until Stop returns.
 */
#pragma once
// A small HTTPS responder on loopback for the HTTPS client's tests and benchmark, built on
// the project's TLS server context: each request is recorded and answered by a handler,
// which can also shape the answer (a raw status line, a chunked or unbounded body, a
// delay, a dropped connection). One thread accepts, one thread serves each connection
// (keep-alive), and Stop() ends them all within a bounded time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/tls_context.h"

namespace KezTestHttps {

struct Request {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;

    // Header names are compared without regard to ASCII case. The casts matter because tolower is
    // undefined for negative char values.
    static bool SameName(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
    // Counts repeats, which Header would hide because it returns the first match.
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += SameName(h.first, name);
        return n;
    }
    std::string Header(const std::string& name) const {
        for (const auto& h : headers)
            if (SameName(h.first, name)) return h.second;
        // A marker in place of an empty string, so a missing header differs from one sent with no
        // value. Serve also relies on it: strtoul turns it into 0, which means no body.
        return "<absent>";
    }
};

// When several flags are set, drop wins, then chunked, untilClose and dropMidBody in that order.
// With none of them the body goes out whole with its length.
struct Response {
    std::string statusLine = "HTTP/1.1 200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;      // Transfer-Encoding: chunked, in 1000-byte chunks
    bool untilClose = false;   // no length: the body ends with the connection
    bool drop = false;         // the connection closes without an answer
    bool dropMidBody = false;  // half the body (with its full length announced), then close
    int delayMs = 0;           // before answering
};

inline Response Answer(int status, const char* reason, std::string body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    Response r;
    // A null reason leaves out the blank as well, giving "HTTP/1.1 500"; an empty one gives the
    // status with a trailing blank.
    r.statusLine =
        "HTTP/1.1 " + std::to_string(status) + (reason ? std::string(" ") + reason : std::string());
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// A self-signed certificate for `san` (such as "IP:127.0.0.1,DNS:localhost") with its
// key, as PEM (certificate first). It can serve as its own trust anchor.
inline std::string SelfSignedPair(const std::string& san, const std::string& cn = "kez test") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // Random, so that certificates with the same name differ, and plus one so that it is never
    // zero.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), static_cast<uint64_t>(std::rand()) + 1);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extension added below.
    X509_set_version(cert, 2);
    // Valid from an hour ago, which leaves room for small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // Subject and issuer are the same, which makes it self-issued. The name is copied, so this has
    // to follow the adding of the CN.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // A `san` that OpenSSL cannot parse gives null here, and the certificate is then made without
    // alternative names. X509_add_ext stores a copy, so the extension is freed at once.
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    PEM_write_bio_PKCS8PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied into pem before the BIO is freed.
    const long len = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

// The certificate block of a PEM pair.
inline std::string CertificateOf(const std::string& pem) {
    const std::string end = "-----END CERTIFICATE-----";
    const std::size_t at = pem.find(end);
    // Keeps the text up to the end marker, so the key that follows it is left out. Without a
    // marker the result is empty.
    return at == std::string::npos ? std::string() : pem.substr(0, at + end.size()) + "\n";
}

inline std::string WriteTempFile(const std::string& name, const std::string& text) {
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps test processes running side by side apart. Within one process the same
    // name overwrites the earlier file.
    const std::string path =
        std::string(dir ? dir : "/tmp") + "/kez_https_" + std::to_string(getpid()) + "_" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

class Responder {
  public:
    using Handler = std::function<Response(const Request&)>;

    ~Responder() { Stop(); }

    // Listens on 127.0.0.1 (a port the system picks) with `pem` (empty: the process's
    // default pair). False when the context or the socket cannot be made.
    bool Start(const std::string& pem, Handler handler) {
        // A client that goes away mid-answer must not end the process.
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        ctx_ = CreateServerContextTLS(pem, &error);
        if (!ctx_) return false;
        // Set before the accept thread starts, so the connection threads can read it without a
        // lock.
        handler_ = std::move(handler);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0)
            return false;
        socklen_t len = sizeof a;
        // The port was left at zero for bind, so the one the system picked has to be read back.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        stop_ = false;
        acceptor_ = std::thread([this] { AcceptLoop(); });
        return true;
    }

    void Stop() {
        // Nothing to do when it never started or has already stopped, which lets the destructor
        // call this after an explicit Stop.
        if (!acceptor_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
            // Wakes threads blocked in a read. The sockets are shut down and not closed, because
            // each one is closed by its own Serve.
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        cv_.notify_all();
        // Joined first, so that no connection thread can be added after the list is taken below.
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_);
            // Taken out under the lock but joined outside it: Serve needs the same lock to finish,
            // so joining while holding it would deadlock.
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
        if (listener_ >= 0) close(listener_);
        listener_ = -1;
    }

    int Port() const { return port_; }
    std::string Url(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> Requests() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_;
    }
    std::size_t RequestCount() const {
        std::lock_guard<std::mutex> g(m_);
        return requests_.size();
    }
    int Connections() const { return connections_.load(); }
    // TLS handshakes that failed (the client refused the certificate, for one).
    int FailedHandshakes() const { return failedHandshakes_.load(); }

  private:
    void AcceptLoop() {
        while (true) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (stop_) return;
            }
            pollfd p{listener_, POLLIN, 0};
            // Wakes every 50 ms to look at the stop flag, which bounds how long Stop waits for
            // this thread.
            if (poll(&p, 1, 50) != 1) continue;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            timeval tv{20, 0};  // a silent client cannot hold a thread for ever
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::lock_guard<std::mutex> g(m_);
            // Checked again under the lock that also adds the socket. A connection accepted while
            // Stop was running would otherwise miss its shutdown and could hold up the join.
            if (stop_) {
                close(fd);
                return;
            }
            open_.push_back(fd);
            ++connections_;
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    // Waits `ms` unless the responder stops first; false when it stopped.
    bool Pause(int ms) {
        std::unique_lock<std::mutex> g(m_);
        // wait_for returns the predicate's value, so true means stopped, and the result is turned
        // round.
        return !cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_; });
    }

    static bool WriteAll(SSL* ssl, const std::string& data) {
        std::size_t done = 0;
        // Empty data succeeds without calling SSL_write, as for an untilClose answer with no body.
        while (done < data.size()) {
            const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void Serve(int fd) {
        SSL* ssl = SSL_new(ctx_.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // Lives as long as the connection: bytes read past the end of one request are kept for
            // the next.
            std::string in;
            char buffer[16384];
            bool open = true;
            while (open) {
                std::size_t head = in.find("\r\n\r\n");
                while (head == std::string::npos) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    in.append(buffer, static_cast<std::size_t>(n));
                    head = in.find("\r\n\r\n");
                }
                if (head == std::string::npos) break;
                Request req;
                if (!ParseHead(in.substr(0, head), req)) break;
                const std::size_t length = std::strtoul(req.Header("content-length").c_str(), nullptr, 10);
                in.erase(0, head + 4);
                while (in.size() < length) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    in.append(buffer, static_cast<std::size_t>(n));
                }
                if (in.size() < length) break;
                req.body = in.substr(0, length);
                in.erase(0, length);
                {
                    std::lock_guard<std::mutex> g(m_);
                    // Recorded before the handler, the delay and a drop, so RequestCount also
                    // covers requests that never get an answer.
                    requests_.push_back(req);
                }
                const Response r = handler_(req);
                // A stop during the delay ends the connection without an answer.
                if (r.delayMs && !Pause(r.delayMs)) break;
                if (r.drop) break;
                open = Reply(ssl, r) && !r.untilClose && !r.dropMidBody;
            }
        } else {
            ++failedHandshakes_;
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        {
            std::lock_guard<std::mutex> g(m_);
            for (auto it = open_.begin(); it != open_.end(); ++it)
                if (*it == fd) {
                    // Removed from the list before the close below. The system may reuse the
                    // number at once, and Stop would then shut down some other socket.
                    open_.erase(it);
                    break;
                }
        }
        close(fd);
    }

    static bool ParseHead(const std::string& head, Request& req) {
        std::size_t at = head.find("\r\n");
        const std::string line = head.substr(0, at);
        const std::size_t a = line.find(' ');
        const std::size_t b = line.rfind(' ');
        // Needs two separate blanks. In "POST /x HTTP/1.1" they are at 4 and 7, so the target is
        // the 7 - 4 - 1 = 2 characters between them.
        if (a == std::string::npos || b == a) return false;
        req.method = line.substr(0, a);
        req.target = line.substr(a + 1, b - a - 1);
        req.version = line.substr(b + 1);
        while (at != std::string::npos) {
            const std::size_t from = at + 2;
            at = head.find("\r\n", from);
            const std::string h = head.substr(from, at == std::string::npos ? std::string::npos : at - from);
            const std::size_t colon = h.find(':');
            // A line without a colon is skipped. The position has already moved on, so the loop
            // still advances.
            if (colon == std::string::npos) continue;
            std::size_t v = colon + 1;
            while (v < h.size() && h[v] == ' ') ++v;
            req.headers.emplace_back(h.substr(0, colon), h.substr(v));
        }
        return true;
    }

    static bool Reply(SSL* ssl, const Response& r) {
        std::string out = r.statusLine + "\r\n";
        for (const auto& h : r.headers) out += h.first + ": " + h.second + "\r\n";
        if (r.chunked) {
            out += "Transfer-Encoding: chunked\r\n\r\n";
            // A body of 3000 bytes goes out as three chunks, each headed "3e8", the size in hex.
            // An empty body sends just the closing zero chunk.
            for (std::size_t i = 0; i < r.body.size(); i += 1000) {
                const std::string piece = r.body.substr(i, 1000);
                char size[16];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                out += size + piece + "\r\n";
            }
            out += "0\r\n\r\n";
            return WriteAll(ssl, out);
        }
        if (r.untilClose) {
            out += "Connection: close\r\n\r\n";
            return WriteAll(ssl, out) && WriteAll(ssl, r.body);
        }
        out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        // Announces the full length but sends half: 1500 of 3000 bytes. Serve then closes, and the
        // client sees a body cut short.
        if (r.dropMidBody) return WriteAll(ssl, out + r.body.substr(0, r.body.size() / 2));
        return WriteAll(ssl, out + r.body);
    }

    TlsContextPtr ctx_;
    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Sockets being served, kept so that Stop can wake their threads.
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::vector<Request> requests_;
    std::atomic<int> connections_{0};
    std::atomic<int> failedHandshakes_{0};
};

}  // namespace KezTestHttps
