/*
 * Exercises SIP, RTP and WebRTC UDP sockets and the asynchronous read and write layer beneath
 * them, with real datagrams on loopback. Small subclasses override the receive hooks and copy what
 * arrives into a mutex-guarded list, which the test thread polls while a loop thread runs the
 * hooks. Attaching, detaching and closing go through the loop that holds the socket, because
 * delivery is tied to that thread. Errors are observed in three ways: return values, a last-error
 * code, and report lines caught by a sink or target object. The final tests call from the wrong
 * thread on purpose.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop_thread.h"
#include "net/async_iocp.h"
#include "net/rtp_socket.h"
#include "net/socket_error.h"
#include "net/udp_socket.h"
#include "net/webrtc_udp_socket.h"
#include "tests/net/error_sink.h"

using KezTest::Eventually;
using KezTest::LoopThread;

namespace {

using Sink = KezTest::SocketErrorSink;

// Holds copies rather than pointers, so an entry stays valid after the receive hook has returned.
struct Datagram {
    std::string data;
    std::string from;
    int port;
    // True when the byte just past the payload is 0.
    bool terminated;
    // The thread that ran the hook, which lets a test prove which loop delivered the datagram.
    std::thread::id thread;
};

// Filled on a loop thread and read on the test thread, so each access to the list takes the mutex.
struct Received {
    std::mutex m;
    std::vector<Datagram> list;
    void Add(const uint8_t* d, int n, const char* from, int port) {
        std::lock_guard<std::mutex> g(m);
        // The explicit length keeps zero bytes inside the payload. Reading d[n] goes one byte past
        // it, so the caller must pass a buffer with at least n + 1 readable bytes.
        list.push_back({std::string(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n)), from,
                        port, d[n] == 0, std::this_thread::get_id()});
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return list.size();
    }
    // Returns a copy and leaves the list as it is, so counts and indexes keep running from the
    // first datagram of the test.
    std::vector<Datagram> Take() {
        std::lock_guard<std::mutex> g(m);
        return list;
    }
};

// Here the sender comes as a peer handle, so its address has to be read out as text before it can
// be recorded.
struct SipSocket : CKezSocketUDP {
    Received got;
    std::vector<CSocketPeerHandle> peers;
    void OnSocketData(const CSocketPeerHandle& peer, const uint8_t* d, int n) override {
        std::string a;
        int port = 0;
        peer.GetAddress(a, port);
        got.Add(d, n, a.c_str(), port);
    }
};

struct RtpSocket : CKezSocketLibUDP {
    Received got;
    void OnDatagramRTP(const uint8_t* d, int n, const char* from, uint32_t, int port) override {
        got.Add(d, n, from, port);
    }
};

// A plain socket on loopback that the tests send from and receive with.
struct Peer {
    // Member initialisers run before the constructor body, so the descriptor already exists when
    // the body binds it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    Peer() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in sa is still 0, so the kernel picks a free one. getsockname then reads back
        // which one it was.
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // A receive gives up after 200 ms, so a test that expects silence gets an answer instead
        // of hanging.
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    void SendTo(int toPort, const std::string& data) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(toPort));
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    std::string Receive() {
        // Larger than the biggest UDP payload, so a datagram is not cut short here.
        char buf[70000];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // An empty datagram gives an empty string, so a timeout needs a text of its own to be told
        // apart from it.
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }
};

// Runs a table of bind attempts, comparing for each the result, the last error code and whether a
// line was reported.
TEST(UdpSocket, BindOutcomes) {
    LoopThread loop;
    Sink sink;
    struct Case {
        const char* name;
        std::string address;
        int port;  // -2: the port of a socket already bound
        bool ok;
        int32_t lastError;
        const char* reported;  // part of the reported line, or null for no report
    } cases[] = {
        {"any port", "127.0.0.1", 0, true, 0, nullptr},
        {"-1 is any port", "127.0.0.1", -1, true, 0, nullptr},
        {"in use: silent, last error 266", "127.0.0.1", -2, false, 266, nullptr},
        {"not a local address", "192.0.2.1", 0, false, 265, "Unable to bind socket addr or IP [265]"},
        {"does not resolve", "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid",
         5000, false, 264,
         "Provided addr is not valid [264], SysError: Unknown [-1], SocketType: UnKnown, Addr: "
         "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid:5000"},
    };
    loop.Call([&] {
        // Stays open through the whole loop, because the "in use" case needs a port that is really
        // taken.
        SipSocket holder;
        ASSERT_TRUE(holder.OpenUDP("127.0.0.1", 0, true, 16384));
        for (const auto& c : cases) {
            // Cleared for each case, so a code left by the previous one cannot satisfy the check.
            // Successful binds are expected to leave it at 0.
            SetLastSocketErrorCode(0);
            // The sink keeps earlier lines, so silence is judged by the line count not growing.
            const std::size_t before = sink.Lines().size();
            SipSocket s;
            // Only -2 is replaced by the holder's port; -1 reaches OpenUDP unchanged.
            const int port = c.port == -2 ? holder.GetListenPort() : c.port;
            EXPECT_EQ(s.OpenUDP(c.address, port, true, 16384), c.ok) << c.name;
            EXPECT_EQ(GetLastSocketErrorCode(), c.lastError) << c.name;
            if (c.ok) {
                EXPECT_GT(s.GetListenPort(), 0) << c.name;
                EXPECT_TRUE(s.IsAttached());
            }
            if (c.reported)
                EXPECT_TRUE(sink.Has(c.reported)) << c.name;
            else
                EXPECT_EQ(sink.Lines().size(), before) << c.name;
        }
    });
}

// A datagram longer than the receive record is dropped, counted and reported with its
// sender, and reception goes on. A peer sending nothing else cannot flood the report:
// it comes at most once a second per socket, while the count keeps every drop.
TEST(UdpSocket, OversizeDatagramIsDroppedCountedAndReceptionGoesOn) {
    LoopThread loop;
    Sink sink;
    SipSocket s;
    // The last argument sets the receive record to 512 bytes, so 512 is the longest datagram
    // delivered and 513 the shortest one dropped.
    ASSERT_TRUE(loop.Call([&] { return s.OpenUDP("127.0.0.1", 0, true, 512); }));
    Peer peer;
    const std::string exact(512, 'x'), over(513, 'y'), small = "after";
    peer.SendTo(s.GetListenPort(), exact);
    peer.SendTo(s.GetListenPort(), over);
    peer.SendTo(s.GetListenPort(), small);
    // Three datagrams were sent and two are awaited. The short one comes last, so its arrival
    // shows that the drop did not stop reading.
    ASSERT_TRUE(Eventually([&] { return s.got.Count() == 2; }));
    auto got = s.got.Take();
    EXPECT_EQ(got[0].data, exact);
    EXPECT_TRUE(got[0].terminated) << "a 0 byte follows the data";
    EXPECT_EQ(got[1].data, small);
    EXPECT_EQ(got[1].from, "127.0.0.1");
    EXPECT_EQ(got[1].port, peer.port);
    EXPECT_TRUE(sink.Has(
        "Async read IO failed [289], SysError: Message too long [90], SocketType: UDP, Addr: 127.0.0.1:" +
        std::to_string(peer.port)));
    // Read only after the later datagram has been delivered, by which time the drop before it has
    // been counted.
    EXPECT_EQ(s.GetOversizeDrops(), 1u);

    loop.Call([&] { s.SetSocketBuffers(-1, 1 << 20); });  // room for the whole burst
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) peer.SendTo(s.GetListenPort(), over);
    peer.SendTo(s.GetListenPort(), small);
    // Two deliveries from the first part plus the short datagram that ends the burst.
    ASSERT_TRUE(Eventually([&] { return s.got.Count() == 3; }));
    const auto took = std::chrono::steady_clock::now() - start;
    // One drop from the first part plus 50 from the burst.
    EXPECT_EQ(s.GetOversizeDrops(), 51u);
    size_t reports = 0;
    // The sink still holds the report from the first part, so that one is counted too. The elapsed
    // time is cut to whole seconds: a burst of 0.3 s allows 2 reports, one of 1.5 s allows 3.
    for (auto& l : sink.Lines()) reports += l.find("Message too long") != std::string::npos;
    // One report at the start and at most one per second since.
    EXPECT_LE(reports, 2u + size_t(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
    // Closes on the loop that opened the socket, before the socket and the loop go out of scope.
    loop.Call([&] { s.CloseUDP(); });
}

// Mixes sends that must arrive with sends that must be refused. The text form shows a refusal
// through the report and last error, the numeric form through its return value.
TEST(UdpSocket, SendsAndRefusesUnresolvedOrAnyDestinations) {
    LoopThread loop;
    Sink sink;
    SipSocket s;
    ASSERT_TRUE(loop.Call([&] { return s.OpenUDP("127.0.0.1", 0, true, 16384); }));
    Peer peer;
    // A socket on the any-address: a send to 0.0.0.0 would reach it on Linux.
    SipSocket any;
    ASSERT_TRUE(loop.Call([&] { return any.OpenUDP("", 0, true, 16384); }));

    loop.Call([&] {
        s.SendDatagramTo("hello", 5, "127.0.0.1", peer.port);
        s.SendDatagramTo("name", 4, "localhost", peer.port);
        // The first label has 66 characters and DNS allows 63, so the lookup fails without
        // depending on a network.
        s.SendDatagramTo("lost", 4,
                         "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid",
                         peer.port);
        s.SendDatagramTo("zero", 4, "0.0.0.0", any.GetListenPort());
        // An address of 0 is the any-address and all ones is the broadcast address. The numeric
        // form refuses both by returning false.
        EXPECT_FALSE(s.SendDatagramToIPv4("zero", 4, 0, any.GetListenPort()));
        EXPECT_FALSE(s.SendDatagramToIPv4("bcast", 5, 0xFFFFFFFFu, any.GetListenPort()));
        EXPECT_TRUE(s.SendDatagramToIPv4("num", 3, htonl(INADDR_LOOPBACK), peer.port));
    });
    EXPECT_EQ(peer.Receive(), "hello");
    EXPECT_EQ(peer.Receive(), "name");
    EXPECT_EQ(peer.Receive(), "num");
    // Waits out the receive timeout. A fourth datagram here would mean that one of the refused
    // sends had reached the peer.
    EXPECT_EQ(peer.Receive(), "<none>");
    // Gives a stray datagram time to be delivered, since a count of 0 taken at once would prove
    // little.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(any.got.Count(), 0u) << "nothing may be sent to 0.0.0.0";
    EXPECT_TRUE(sink.Has("Async write IO failed [290]"));
    // The failing sends ran on the loop thread and the code is read on the test thread, so the
    // last error is not kept per thread.
    EXPECT_EQ(GetLastSocketErrorCode(), 290);

    // The datagram's sender gets a record owned by the socket; closing cuts it loose.
    peer.SendTo(s.GetListenPort(), "in");
    ASSERT_TRUE(Eventually([&] { return s.got.Count() == 1; }));
    CSocketPeerHandle captured = loop.Call([&] { return s.CapturePeer("127.0.0.1", peer.port); });
    EXPECT_TRUE(captured.IsUDP());
    // Sends through the record instead of the socket; 10 is the length of the text.
    loop.Call([&] { captured.GetRecord()->SendToOwner("via-record", 10); });
    EXPECT_EQ(peer.Receive(), "via-record");
    loop.Call([&] {
        s.CloseUDP();
        any.CloseUDP();
    });
    // The captured handle keeps the record usable after the close, and only its link to the socket
    // is gone.
    EXPECT_FALSE(captured.GetRecord()->HasOwner());
}

// Opens on one loop, detaches, and attaches on another, checking that the port stays the same and
// that delivery follows the thread that called AttachSocket.
TEST(RtpSocket, MovesBetweenLoopsKeepingItsPort) {
    LoopThread first, second;
    RtpSocket rtp;
    ASSERT_TRUE(first.Call([&] { return rtp.OpenSocket("127.0.0.1", 0, false); }));
    const int port = rtp.GetPort();
    ASSERT_GT(port, 0);
    std::string addr;
    int reported = 0;
    rtp.GetLocalAddress("127.0.0.1", addr, reported);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(reported, port);

    Peer peer;
    first.Call([&] { rtp.AttachSocket(0); });
    peer.SendTo(port, "one");
    ASSERT_TRUE(Eventually([&] { return rtp.got.Count() == 1; }));

    // Detaching runs on the loop that attached. The descriptor stays open and bound, which is why
    // the bind attempt below fails.
    first.Call([&] { rtp.DetachSocket(); });
    peer.SendTo(port, "stale");  // arrives while no thread reads: dropped on re-attach
    // Nobody else can take the port while the call moves.
    SipSocket thief;
    EXPECT_FALSE(second.Call([&] { return thief.OpenUDP("127.0.0.1", port, true, 2048); }));
    // Lets the stale datagram settle in the kernel queue, so the attach below meets it as old data
    // and not as a fresh arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    second.Call([&] {
        // The second call finds the socket already attached, and delivery on this loop must still
        // work after it.
        rtp.AttachSocket(1);
        rtp.AttachSocket(0);
    });
    peer.SendTo(port, "two");
    ASSERT_TRUE(Eventually([&] { return rtp.got.Count() == 2; }));
    auto got = rtp.got.Take();
    // Had the stale datagram been kept, it would stand at index 1 instead.
    EXPECT_EQ(got[1].data, "two");
    EXPECT_EQ(got[0].thread, first.thread.get_id());
    EXPECT_EQ(got[1].thread, second.thread.get_id());
    EXPECT_EQ(rtp.GetPort(), port);

    second.Call([&] { EXPECT_TRUE(rtp.SendTo("back", 4, htonl(INADDR_LOOPBACK), peer.port)); });
    EXPECT_EQ(peer.Receive(), "back");
    // Closes on the second loop, which holds the socket by now.
    second.Call([&] { rtp.CloseSocket(); });
    EXPECT_FALSE(rtp.IsOpen());
}

// The WebRTC sockets deliver to a separate owner object through a pointer, so one WebPeer can
// serve two sockets.
struct WebPeer : KezSocketWebRTC::CKezSocketLibUDP {
    Received got;
    void OnDatagramUDP(const uint8_t* d, int n, const char* from, uint32_t, int port) override {
        got.Add(d, n, from, port);
    }
};

// Uses plain vectors without a lock. The test reads the codes before any socket is attached to a
// loop, and the lines after the socket is closed and the target removed.
struct CodeTarget : KezSocketWebRTC::CSocketErrorTargetWebRTC {
    std::vector<int32_t> codes;
    std::vector<std::string> lines;
    void OnSocketErrorCode(int32_t code) override { codes.push_back(code); }
    void OnSocketErrorText(int32_t, const char* line) override { lines.emplace_back(line); }
};

TEST(WebRTCSocket, BindCodesAndShiftBetweenLoops) {
    CodeTarget target;
    // The target lives on this test's stack, so it must be unregistered before the function
    // returns.
    KezSocketWebRTC::SetSocketErrorTargetWebRTC(&target);
    LoopThread a, b;
    WebPeer owner;
    KezSocketWebRTC::CKezSocketMainUDP s(&owner), other(&owner);
    // Binding runs on the test thread without a loop; it is OnAttach below that runs on one.
    ASSERT_TRUE(s.BindSocketUDP("127.0.0.1", 0));
    std::string addr;
    int port = 0;
    ASSERT_TRUE(s.GetLocalName(addr, port));
    EXPECT_FALSE(other.BindSocketUDP("127.0.0.1", port));
    EXPECT_EQ(other.GetLastErrorCode(), 302);
    EXPECT_TRUE(target.codes.empty()) << "in use is not notified";
    EXPECT_FALSE(other.BindSocketUDP("192.0.2.1", 0));
    EXPECT_EQ(other.GetLastErrorCode(), 301);
    EXPECT_FALSE(
        other.BindSocketUDP("no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid", 0));
    EXPECT_EQ(other.GetLastErrorCode(), 303);
    // Order matters here: 301 for the address that is not local, then 303 for the name that does
    // not resolve. The 302 between them is missing because a port in use is not notified.
    EXPECT_EQ(target.codes, (std::vector<int32_t>{301, 303}));

    Peer peer;
    ASSERT_TRUE(a.Call([&] {
        s.OnAttach();
        return s.IsAttached();
    }));
    peer.SendTo(port, std::string(4097, 'z'));  // longer than a receive record
    peer.SendTo(port, "stun");
    // One delivery out of two sends shows that the long datagram was dropped and reading
    // continued.
    ASSERT_TRUE(Eventually([&] { return owner.got.Count() == 1; }));
    EXPECT_EQ(owner.got.Take()[0].data, "stun");
    a.Call([&] { s.SendToIPv4("dtls", 4, htonl(INADDR_LOOPBACK), peer.port); });
    EXPECT_EQ(peer.Receive(), "dtls");
    // The peer moves to another thread: the socket keeps its port, drops what arrived
    // while no thread read it, and receives on the new thread.
    a.Call([&] { s.OnDetach(); });
    EXPECT_FALSE(s.IsAttached());
    peer.SendTo(port, "stale");
    EXPECT_FALSE(other.BindSocketUDP("127.0.0.1", port)) << "nobody takes the port during the move";
    // Lets the stale datagram reach the queue before the second loop attaches.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(b.Call([&] {
        s.OnAttach();
        return s.IsAttached();
    }));
    peer.SendTo(port, "srtp");
    ASSERT_TRUE(Eventually([&] { return owner.got.Count() == 2; }));
    auto moved = owner.got.Take();
    EXPECT_EQ(moved[1].data, "srtp");
    EXPECT_EQ(moved[1].thread, b.thread.get_id());
    b.Call([&] { s.CloseSocket(); });
    // A descriptor of -1 marks the socket as closed.
    EXPECT_EQ(s.GetSocket(), -1);
    KezSocketWebRTC::SetSocketErrorTargetWebRTC(nullptr);
    bool sawReadFailure = false;
    // The oversize datagram caused this line. A failed read is 101 here, while the SIP socket
    // reports it as 289.
    for (auto& l : target.lines) sawReadFailure |= l.find("Async read IO failed [101]") != std::string::npos;
    EXPECT_TRUE(sawReadFailure);
}

// ---- the completion layer itself, with a test owner on a connected UDP socket ----

struct ReadBuf : KezAsync::CKezAsyncParamLibIOCP {
    // Storage for a single request; the Owner hooks point the layer at it.
    char data[256];
};

// A minimal owner for the asynchronous layer. Its counters are atomic because the hooks run on the
// loop thread while the test thread polls them.
struct Owner : KezAsyncSIP::CKezAsyncLibIOCP {
    int fd;
    std::atomic<int> done{0}, failed{0}, hooksAfterDetach{0};
    std::atomic<int> lastError{0};
    // A plain bool is enough, since it is set through the loop and read in a hook on that same
    // thread.
    bool detachInDone = false;
    bool detached = false;
    explicit Owner(int f) : fd(f) {}
    // Keeps hooks from reaching a destroyed owner. It also runs for handles already detached or
    // never bound, so detaching must tolerate both.
    ~Owner() { DetachHandleIOCP(fd); }
    void Note() {
        if (detached) ++hooksAfterDetach;
    }
    void OnReadDone(KezAsync::CKezAsyncOverlapped*, uint32_t, KezAsync::CKezAsyncParamLibIOCP*) override {
        Note();
        ++done;
        if (detachInDone) {
            // Detaches while the layer is still inside its call to this hook, the case in which a
            // later hook would be easiest to let through.
            DetachHandleIOCP(fd);
            detached = true;
        }
    }
    // Performs no read itself: it says where the data goes and how much fits, and issued = true
    // lets the layer carry on. The cast is unchecked, so buffers passed to this owner must be
    // ReadBuf objects.
    void IssueRead(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                   int&) override {
        Note();
        ov->data = static_cast<ReadBuf*>(b)->data;
        ov->size = sizeof ReadBuf::data;
        issued = true;
    }
    void OnReadFailed(int32_t code, int sysError, KezAsync::CKezAsyncParamLibIOCP*) override {
        Note();
        EXPECT_EQ(code, 289);
        lastError = sysError;
        ++failed;
    }
    void IssueWrite(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                    int&) override {
        Note();
        ov->data = static_cast<ReadBuf*>(b)->data;
        ov->size = 4;
        issued = true;
    }
    void OnWriteFailed(int32_t, int, KezAsync::CKezAsyncParamLibIOCP*) override { Note(); }
};

TEST(AsyncIo, PortUnreachableIsReportedAndReadingGoesOn) {
    LoopThread loop;
    // Find a closed port: bind, note it, close.
    int closedPort;
    {
        // The end of this scope closes the descriptor, so the port number is known but nothing
        // listens on it.
        Peer gone;
        closedPort = gone.port;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(closedPort));
    // Linux reports an unreachable port to a UDP socket only once it is connected. Connecting also
    // limits reception to datagrams from this one address.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    Owner owner(fd);
    // After a successful call the test keeps no pointer to the buffer and does not free it. A
    // refused call leaves it with the caller, as the tests below show.
    ASSERT_TRUE(loop.Call([&] { return owner.BindHandleIOCP(fd) && owner.ReadAsyncIOCP(new ReadBuf); }));
    EXPECT_FALSE(loop.Call([&] { return owner.BindHandleIOCP(fd); })) << "a second bind is refused";
    // The write itself is accepted. The refusal comes back afterwards and surfaces as a failed
    // read with ECONNREFUSED.
    loop.Call([&] { EXPECT_TRUE(owner.WriteAsyncIOCP(new ReadBuf)); });
    ASSERT_TRUE(Eventually([&] { return owner.failed.load() >= 1; }));
    EXPECT_EQ(owner.lastError.load(), ECONNREFUSED);

    // The port opens and answers: reading had gone on.
    int back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    // The kernel chose the local address of fd during connect, so it has to be asked for before
    // anything can be sent there.
    getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
    // It must be exactly this address, because the connected fd accepts datagrams from no other.
    ASSERT_EQ(bind(back, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sendto(back, "", 0, 0, reinterpret_cast<sockaddr*>(&mine), sizeof mine);  // an empty datagram counts
    ASSERT_TRUE(Eventually([&] { return owner.done.load() == 1; }));

    // Detaching from inside OnReadDone: no hook runs afterwards, even with data waiting.
    loop.Call([&] { owner.detachInDone = true; });
    sendto(back, "a", 1, 0, reinterpret_cast<sockaddr*>(&mine), sizeof mine);
    sendto(back, "b", 1, 0, reinterpret_cast<sockaddr*>(&mine), sizeof mine);
    // The empty datagram was the first completion and "a" is the second. The owner detaches there,
    // so "b" must not raise the count to 3.
    ASSERT_TRUE(Eventually([&] { return owner.done.load() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(owner.done.load(), 2);
    EXPECT_EQ(owner.hooksAfterDetach.load(), 0);
    EXPECT_FALSE(loop.Call([&] { return owner.IsBoundIOCP(); }));
    close(back);
    close(fd);
}

// A read the owner cannot issue is reported through OnReadFailed at once, never counted
// as outstanding (a pipe that silently stopped reading would cut the caller off).
TEST(AsyncIo, ReadThatCannotBeIssuedIsReported) {
    // Replaces only the issuing of reads, which it always declines with EBADF.
    struct Refusing : Owner {
        using Owner::Owner;
        void IssueRead(KezAsync::CKezAsyncOverlapped*, KezAsync::CKezAsyncParamLibIOCP*, bool& issued,
                       int& sysError) override {
            issued = false;
            sysError = EBADF;
        }
    };
    LoopThread loop;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Refusing owner(fd);
    auto* buf = new ReadBuf;
    EXPECT_FALSE(loop.Call([&] { return owner.BindHandleIOCP(fd) && owner.ReadAsyncIOCP(buf); }));
    // Checked without polling, because the failure is reported before ReadAsyncIOCP returns.
    EXPECT_EQ(owner.failed.load(), 1);
    EXPECT_EQ(owner.lastError.load(), EBADF);
    delete buf;  // still the caller's
    // Detaches before the descriptor is closed, so the loop does not go on watching a closed
    // number.
    loop.Call([&] { owner.DetachHandleIOCP(fd); });
    close(fd);
}

// The test thread has no loop, so the bind is refused, and reads and writes on the unbound handle
// are refused too. One buffer can serve both calls because a refusal leaves it with the caller.
TEST(AsyncIo, BindWithoutALoopFails) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Owner owner(fd);
    EXPECT_FALSE(owner.BindHandleIOCP(fd));
    auto* buf = new ReadBuf;
    EXPECT_FALSE(owner.ReadAsyncIOCP(buf));
    EXPECT_FALSE(owner.WriteAsyncIOCP(buf));
    delete buf;
    close(fd);
}

}  // namespace

namespace {

// A write on a handle that is not bound, or made off the handle's own thread, is refused
// and reported through OnWriteFailed (never dropped unseen); the buffer stays the caller's.
TEST(AsyncIo, RefusedWritesAreReported) {
#ifndef NDEBUG
    GTEST_SKIP() << "a write off the handle's thread is asserted in debug builds";
#endif
    // Counts write failures separately and keeps their errno, both of which the base class
    // ignores.
    struct Counting : Owner {
        using Owner::Owner;
        std::atomic<int> writeFailures{0};
        std::atomic<int> lastWriteError{0};
        void OnWriteFailed(int32_t code, int sysError, KezAsync::CKezAsyncParamLibIOCP*) override {
            EXPECT_EQ(code, 290);
            lastWriteError = sysError;
            ++writeFailures;
        }
    };
    LoopThread loop;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    Counting owner(fd);
    auto* buf = new ReadBuf;
    EXPECT_FALSE(owner.WriteAsyncIOCP(buf)) << "not bound";
    EXPECT_EQ(owner.writeFailures.load(), 1);
    // This call is also off any loop, yet the error is ENOTCONN and not EPERM: being unbound is
    // what gets reported.
    EXPECT_EQ(owner.lastWriteError.load(), ENOTCONN);
    // Binding on the loop makes that the handle's thread, so the next write, from the test thread,
    // fails with EPERM.
    ASSERT_TRUE(loop.Call([&] { return owner.BindHandleIOCP(fd); }));
    EXPECT_FALSE(owner.WriteAsyncIOCP(buf)) << "from the test thread";
    EXPECT_EQ(owner.writeFailures.load(), 2);
    EXPECT_EQ(owner.lastWriteError.load(), EPERM);
    delete buf;
    loop.Call([&] { owner.DetachHandleIOCP(fd); });
    close(fd);
}

// A SIP UDP socket's send from a thread other than its own is reported as 290 with its
// destination, and leaves 290 as the last error.
TEST(UdpSocket, SendOffItsThreadIsReported) {
#ifndef NDEBUG
    GTEST_SKIP() << "a write off the handle's thread is asserted in debug builds";
#endif
    LoopThread loop;
    Sink sink;
    SipSocket s;
    ASSERT_TRUE(loop.Call([&] { return s.OpenUDP("127.0.0.1", 0, true, 16384); }));
    // Cleared first, so that the 290 below can only come from this send.
    SetLastSocketErrorCode(0);
    // Nothing has to listen on this port; the send is refused beforehand and the number only has
    // to appear in the report.
    s.SendDatagramTo("x", 1, "127.0.0.1", 5999);
    EXPECT_EQ(GetLastSocketErrorCode(), 290);
    EXPECT_TRUE(
        sink.Has("[290], SysError: Operation not permitted [1], SocketType: UDP, Addr: 127.0.0.1:5999"));
    loop.Call([&] { s.CloseUDP(); });
}

}  // namespace
