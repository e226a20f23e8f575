// Stream transport figures: SIP framing throughput with pipelining (messages without a body
// and messages with one), TLS handshakes per second on our listener beside an openssl
// s_server on the same machine (both measured by openssl s_time, in turns), the memory an
// idle accepted connection costs, and the memory a connection costs while its client floods
// a slow handler with pipelined requests. Timed figures are the best of several interleaved
// runs, with the spread of the ratio over the runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_timing.h"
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

std::string Invite(int i) {
    static const std::string sdp =
        "v=0\r\no=- 3781823 3781823 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n";
    return "INVITE sip:agent@10.0.0.1:5060;transport=tcp SIP/2.0\r\n"
           "Via: SIP/2.0/TCP 10.0.0.2:5060;branch=z9hG4bK" +
           std::to_string(i) + "\r\nFrom: <sip:caller@10.0.0.2>;tag=" + std::to_string(i * 7) +
           "\r\nTo: <sip:agent@10.0.0.1>\r\nCall-ID: " + std::to_string(i) +
           "@10.0.0.2\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: "
           "<sip:caller@10.0.0.2:5060;transport=tcp>\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The least a framer must do for each message, written plainly: find the end of the head,
// read its Content-Length (either form, any case), and hand the message with its body out
// as a text of its own, over a buffer that reads are appended to.
class PlainFramer {
  public:
    template <class Sink>
    void Feed(const char* data, size_t n, Sink&& sink) {
        buffer_.append(data, n);
        size_t at = 0;
        for (;;) {
            const void* end = memmem(buffer_.data() + at, buffer_.size() - at, "\r\n\r\n", 4);
            if (!end) break;
            const size_t head = static_cast<size_t>(static_cast<const char*>(end) - buffer_.data()) + 4;
            const size_t body = ContentLength(std::string_view(buffer_).substr(at, head - at));
            if (head + body > buffer_.size()) break;
            sink(std::string(buffer_, at, head + body - at));
            at = head + body;
        }
        buffer_.erase(0, at);
    }

  private:
    static size_t ContentLength(std::string_view head) {
        for (size_t line = head.find("\r\n"); line != std::string_view::npos;
             line = head.find("\r\n", line + 2)) {
            const size_t start = line + 2;
            const size_t colon = head.find(':', start);
            if (colon == std::string_view::npos) break;
            const std::string_view name = head.substr(start, colon - start);
            const bool isLength =
                name.size() == 1 ? (name[0] | 0x20) == 'l'
                                 : name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0;
            if (!isLength) continue;
            size_t v = 0, i = colon + 1;
            while (i < head.size() && head[i] == ' ') ++i;
            while (i < head.size() && head[i] >= '0' && head[i] <= '9') v = v * 10 + size_t(head[i++] - '0');
            return v;
        }
        return 0;
    }
    std::string buffer_;
};

// Framing: 100000 pipelined messages fed in 64000-byte reads, as a socket thread sees them,
// each handed out as a text of its own; beside the plain framer on the same bytes. Ours and
// the reference take turns, five runs each.
void BenchFraming(const char* name, std::string (*make)(int)) {
    std::string stream;
    int count = 0;
    while (count < 100000) stream += make(count++);
    constexpr int kRuns = 5;
    std::vector<double> ours, ref, ratios;
    for (int run = 0; run < kRuns; ++run) {
        size_t delivered = 0;
        auto t0 = Clock::now();
        CStreamFramerSIP framer;
        for (size_t off = 0; off < stream.size(); off += 64000)
            framer.Feed(stream.data() + off, std::min<size_t>(64000, stream.size() - off),
                        [&](std::string m) { delivered += m.size() > 0; });
        const double o = count / Seconds(t0, Clock::now());
        size_t found = 0;
        auto t1 = Clock::now();
        PlainFramer plain;
        for (size_t off = 0; off < stream.size(); off += 64000)
            plain.Feed(stream.data() + off, std::min<size_t>(64000, stream.size() - off),
                       [&](std::string m) { found += m.size() > 0; });
        const double r = count / Seconds(t1, Clock::now());
        if (delivered != size_t(count) || found != size_t(count))
            std::printf("%s: lost messages (ours %zu, plain %zu of %d)\n", name, delivered, found, count);
        ours.push_back(o);
        ref.push_back(r);
        ratios.push_back(o / r);
    }
    const double best = *std::max_element(ours.begin(), ours.end());
    const double bestRef = *std::max_element(ref.begin(), ref.end());
    Line(name, best, "msg/s", "plain_framer", bestRef);
    char label[96];
    std::snprintf(label, sizeof label, "%s_bytes", name);
    Line(label, best * stream.size() / count / 1e6, "MB/s");
    std::snprintf(label, sizeof label, "%s_ratio", name);
    kezbench::PrintSpread(label, ratios, "ours/plain");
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
    // The two servers take turns, two seconds each, so that load on the shared machine
    // falls on both alike.
    constexpr int kTurns = 4;
    std::vector<double> oursRuns, refRuns, ratios;
    for (int turn = 0; turn < kTurns; ++turn) {
        const double o = STime(port, 2);
        const double r = STime(refPort, 2);
        oursRuns.push_back(o);
        refRuns.push_back(r);
        if (r > 0) ratios.push_back(o / r);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::remove(pem.c_str());
    rmdir(dir);
    const double ours = kezbench::SpreadOf(oursRuns).median;
    const double ref = kezbench::SpreadOf(refRuns).median;
    Line("tls_handshakes", ours, "conn/s", "openssl_s_server", ref);
    kezbench::PrintSpread("tls_handshakes_ratio", ratios, "ours/openssl");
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
    BenchFraming("framing_pipelined", Options);
    BenchFraming("framing_pipelined_with_bodies", Invite);
    ServerThread server;
    std::unique_ptr<CountingFacade> facade;
    server.Call([&] { facade = std::make_unique<CountingFacade>(); });
    BenchHandshakes(server, *facade);
    BenchIdleConnections(server, *facade);
    BenchSlowConsumer(server, *facade);
    server.Call([&] { facade.reset(); });
    return 0;
}
