// Stream transport figures: SIP framing throughput with pipelining, TLS handshakes per
// second on our listener beside an openssl s_server on the same machine (both measured by
// openssl s_time), the memory an idle accepted connection costs, and the memory a
// connection costs while its client floods a slow handler with pipelined requests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/sip_socket.h"
#include "net/stream_framing.h"
#include "net/tls_context.h"
#include "runtime/dispatcher_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void Line(const char* name, double value, const char* unit, const char* refName = nullptr, double ref = 0) {
    if (refName && ref > 0)
        std::printf("%s: %.1f %s (%s: %.1f %s, ratio %.2f)\n", name, value, unit, refName, ref, unit,
                    value / ref);
    else
        std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

std::string Options(int i) {
    return "OPTIONS sip:agent@10.0.0.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK" +
           std::to_string(i) + "\r\nFrom: <sip:probe@10.0.0.2>;tag=" + std::to_string(i * 7) +
           "\r\nTo: <sip:agent@10.0.0.1>\r\nCall-ID: " + std::to_string(i) +
           "@10.0.0.2\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nUser-Agent: bench\r\n"
           "Accept: application/sdp\r\nContent-Length: 0\r\n\r\n";
}

// Framing: 200000 pipelined messages fed in 64000-byte reads, as a socket thread sees them.
// Reference: one memmem pass for the head ends over the same bytes, the least any framer
// must do.
void BenchFraming() {
    std::string stream;
    int count = 0;
    while (count < 200000) stream += Options(count++);
    size_t delivered = 0;
    auto t0 = Clock::now();
    for (int rep = 0; rep < 3; ++rep) {
        CStreamFramerSIP framer;
        for (size_t off = 0; off < stream.size(); off += 64000)
            framer.Feed(stream.data() + off, std::min<size_t>(64000, stream.size() - off),
                        [&](std::string m) { delivered += m.size() > 0; });
    }
    double ours = 3.0 * count / Seconds(t0, Clock::now());
    if (delivered != size_t(3 * count))
        std::printf("framing: lost messages (%zu of %d)\n", delivered, 3 * count);

    size_t found = 0;
    auto t1 = Clock::now();
    for (int rep = 0; rep < 3; ++rep) {
        const char* p = stream.data();
        const char* end = p + stream.size();
        while (const void* hit = memmem(p, size_t(end - p), "\r\n\r\n", 4)) {
            ++found;
            p = static_cast<const char*>(hit) + 4;
        }
    }
    double ref = double(found) / Seconds(t1, Clock::now());
    Line("framing_pipelined", ours, "msg/s", "memmem_head_scan", ref);
    Line("framing_pipelined_bytes", ours * stream.size() / count / 1e6, "MB/s");
}

class ServerThread final : public CKezThreadUILib {
  public:
    ServerThread() { StartThread("xKezServerThreadSIP", 4000000); }
    ~ServerThread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void* p, uint64_t) override { (*static_cast<std::function<void()>*>(p))(); }
    void Call(std::function<void()> fn) { PostMessageToThread(1, &fn, 0, true); }
};

class CountingFacade : public CKezSocketLibSIP {
  public:
    std::atomic<int> accepted{0};
    std::atomic<int64_t> messages{0};
    // Time the handler spends on each message, as a SIP core busy parsing would.
    int workUs = 0;
    void OnSocketAccepted(int, const CSocketPeerHandle&) override { ++accepted; }
    void OnSocketData(int, const char*, int, const CSocketPeerHandle&) override {
        ++messages;
        if (workUs <= 0) return;
        auto until = Clock::now() + std::chrono::microseconds(workUs);
        while (Clock::now() < until) {
        }
    }
};

// Runs openssl s_time for `seconds` against the port; connections per second, or 0.
double STime(int port, int seconds) {
    std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                      std::to_string(seconds) + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512];
    double rate = 0;
    while (fgets(line, sizeof line, p)) {
        // "1234 connections in 3.00s; 411.33 connections/user sec, ..." and
        // "1234 connections in 4 real seconds, ..."
        int n = 0;
        int secs = 0;
        if (std::sscanf(line, "%d connections in %d real seconds", &n, &secs) == 2 && secs > 0 && rate == 0)
            rate = double(n) / secs;
    }
    pclose(p);
    return rate;
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

void BenchHandshakes(ServerThread& server, CountingFacade& facade) {
    if (std::system("command -v openssl >/dev/null") != 0) {
        std::printf("tls_handshakes: skipped, openssl not installed\n");
        return;
    }
    int port = -1;
    server.Call([&] {
        if (!facade.OpenSocket(2, "127.0.0.1", 0, "")) return;
        std::string a;
        facade.GetLocalAddress(2, "127.0.0.1", a, port);
    });
    if (port <= 0) {
        std::printf("tls_handshakes: listener did not open\n");
        return;
    }
    double ours = STime(port, 4);

    // The reference: openssl's own server with the same certificate and key.
    char dir[] = "/tmp/kez_bench_streamsXXXXXX";
    if (!mkdtemp(dir)) return;
    std::string pem = std::string(dir) + "/pair.pem";
    std::ofstream(pem) << DefaultCertificatePEM();
    int refPort = FreePort();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + std::to_string(refPort)).c_str(),
               "-cert", pem.c_str(), "-quiet", "-naccept", "1000000", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double ref = STime(refPort, 4);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::remove(pem.c_str());
    rmdir(dir);
    Line("tls_handshakes", ours, "conn/s", "openssl_s_server", ref);
    server.Call([&] { facade.CloseSocket(2); });
}

long RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// 5000 idle accepted TCP connections: the resident memory they add, per connection. The
// client ends live in this process too; their cost is in the kernel, not in our memory.
void BenchIdleConnections(ServerThread& server, CountingFacade& facade) {
    // Both ends live in this process, and the listener's cap is a share of the descriptor
    // limit: raise it so that the cap is not what the figure measures, and take fewer
    // connections where the hard limit does not allow 5000.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const int n = int(std::min<rlim_t>(5000, lim.rlim_max > 1280 ? (lim.rlim_max - 256) / 4 : 256));
    const rlim_t want = rlim_t(4 * n + 256);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, want);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < want) {
        std::printf("idle_connection_memory: skipped, descriptor limit %lu\n",
                    static_cast<unsigned long>(lim.rlim_cur));
        return;
    }
    int port = -1;
    server.Call([&] {
        facade.OpenSocket(1, "127.0.0.1", 0, "");
        std::string a;
        facade.GetLocalAddress(1, "127.0.0.1", a, port);
    });
    facade.accepted = 0;
    long before = RssKiB();
    std::vector<int> clients;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        clients.push_back(fd);
    }
    while (facade.accepted < int(clients.size()) && Seconds(t0, Clock::now()) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double took = Seconds(t0, Clock::now());
    long after = RssKiB();
    Line("idle_connections", facade.accepted, "conn");
    Line("accept_rate", facade.accepted / took, "conn/s");
    Line("idle_connection_memory", facade.accepted ? 1024.0 * double(after - before) / facade.accepted : 0,
         "bytes/conn");
    for (int fd : clients) close(fd);
    server.Call([&] { facade.CloseSocket(1); });
}

// 200 clients pipeline 300-byte OPTIONS as fast as they can at a handler that spends 20 µs
// on each, for 4 s: the resident memory each connection costs meanwhile, beside what an
// idle one costs (the same connections before the flood), and the rate the handler works
// through. The budget of what a connection may hand over unconsumed is what bounds it;
// without it the process grew by hundreds of megabytes a second.
void BenchSlowConsumer(ServerThread& server, CountingFacade& facade) {
    const int n = 200;
    int port = -1;
    server.Call([&] {
        facade.workUs = 20;
        facade.OpenSocket(1, "127.0.0.1", 0, "");
        std::string a;
        facade.GetLocalAddress(1, "127.0.0.1", a, port);
    });
    facade.accepted = 0;
    const long base = RssKiB();
    std::vector<int> clients;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
    }
    auto t0 = Clock::now();
    while (facade.accepted < int(clients.size()) && Seconds(t0, Clock::now()) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long idle = RssKiB();
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += Options(i);
    std::atomic<bool> stop{false};
    std::vector<size_t> offsets(clients.size(), 0);
    std::thread flooder([&] {
        while (!stop) {
            bool any = false;
            for (size_t i = 0; i < clients.size(); ++i) {
                ssize_t w = send(clients[i], burst.data() + offsets[i], burst.size() - offsets[i],
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    offsets[i] = (offsets[i] + size_t(w)) % burst.size();
                    any = true;
                }
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    facade.messages = 0;
    long peak = idle;
    auto f0 = Clock::now();
    while (Seconds(f0, Clock::now()) < 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak = std::max(peak, RssKiB());
    }
    const double rate = double(facade.messages.load()) / Seconds(f0, Clock::now());
    stop = true;
    flooder.join();
    const double perIdle = 1024.0 * double(idle - base) / double(clients.size());
    const double perFlood = 1024.0 * double(peak - base) / double(clients.size());
    Line("slow_consumer_connection_memory", perFlood, "bytes/conn", "idle_connection_memory", perIdle);
    Line("slow_consumer_handled", rate, "msg/s");
    Line("slow_consumer_handler_bound", 1e6 / facade.workUs, "msg/s");
    for (int fd : clients) close(fd);
    server.Call([&] {
        facade.CloseSocket(1);
        facade.workUs = 0;
    });
}

}  // namespace

int main() {
    BenchFraming();
    ServerThread server;
    std::unique_ptr<CountingFacade> facade;
    server.Call([&] { facade = std::make_unique<CountingFacade>(); });
    BenchHandshakes(server, *facade);
    BenchIdleConnections(server, *facade);
    BenchSlowConsumer(server, *facade);
    server.Call([&] { facade.reset(); });
    return 0;
}
