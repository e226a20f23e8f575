// The data channel's SCTP association between two in-process usrsctp endpoints: ours on a
// WebRTC media thread, and a raw AF_CONN socket playing the service, with the packets of
// both queued between them (never fed back into the stack from inside its output).

#include "webrtc/sctp_session.h"
#include "webrtc/data_channel.h"
#include "webrtc/sctp_stack.h"

#include "tests/runtime/dispatcher_test_util.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One delivery as the service saw it, with the ppid already in host byte order.
struct Message {
    uint16_t stream;
    uint32_t ppid;
    Bytes bytes;
};

// Our side: the facade's callbacks recorded, with the thread each packet went out on.
class Session : public KezWebRTC::CKezSessionSCTP {
  public:
    // Guards the members below it: the callbacks fill them on the media thread while the test
    // thread reads them.
    std::mutex lock;
    std::deque<Bytes> out;
    std::vector<std::u16string> texts;
    std::vector<std::pair<int32_t, std::string>> errors;
    std::vector<std::thread::id> outThreads;
    int dropNext = 0;  // packets to lose on the way out

  protected:
    void OnPacketOutSCTP(const uint8_t* p, int n) override {
        std::lock_guard g(lock);
        // Noted before the drop check, so a lost packet counts as sent too.
        outThreads.push_back(std::this_thread::get_id());
        if (dropNext > 0) {
            --dropNext;
            return;
        }
        out.emplace_back(p, p + n);
    }
    void OnTextReceivedSCTP(const char16_t* t, int n) override {
        std::lock_guard g(lock);
        texts.emplace_back(t, static_cast<std::size_t>(n));
    }
    void OnErrorSCTP(int32_t code, const char* text) override {
        std::lock_guard g(lock);
        errors.emplace_back(code, text);
    }
};

// The service: a plain usrsctp socket that connects to its own conn address, as a WebRTC
// stack does. Its output is queued for us; what it receives is recorded.
class Service : public KezWebRTC::CConnEndpointSCTP {
  public:
    // Guards out, received and up, which the stack's callbacks change.
    std::mutex lock;
    std::deque<Bytes> out;
    std::vector<Message> received;
    bool up = false;
    bool ackOpens = true;

    // The order matters: the registered address is what bind and connect use, and the event
    // subscription has to stand before the association can come up. A false return leaves whatever
    // was made so far to Close.
    bool Connect() {
        address = KezWebRTC::RegisterConnSCTP(this);
        if (!address) return false;
        // The last argument comes back to Receive as self, which is how the static callback finds
        // its object.
        sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &Service::Receive, nullptr, 0, this);
        if (!sock) return false;
        // A blocking connect would wait for handshake packets that this same thread carries later
        // in PumpUntil, and so never finish.
        usrsctp_set_non_blocking(sock, 1);
        // Without this subscription Receive would get no association change, and up would stay
        // false.
        struct sctp_event event = {};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = SCTP_ASSOC_CHANGE;
        event.se_on = 1;
        usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
        struct sockaddr_conn conn = {};
        conn.sconn_family = AF_CONN;
        // Bind and connect share this one address, so both ends use the same port and the same
        // conn pointer.
        conn.sconn_port = htons(5000);
        conn.sconn_addr = address;
        if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&conn), sizeof conn) < 0) return false;
        usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&conn), sizeof conn);  // in progress
        return true;
    }
    // May run more than once, as TearDown and the destructor both call it; nulling the members
    // makes the later call do nothing. The address is deregistered last because closing the socket
    // still sends an ABORT through it.
    void Close() {
        // An abort: nobody carries the packets of a graceful shutdown any more.
        const struct linger linger = {1, 0};
        if (sock) usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
        if (sock) usrsctp_close(sock);
        sock = nullptr;
        if (address) KezWebRTC::DeregisterConnSCTP(address);
        address = nullptr;
    }
    ~Service() { Close(); }

    // Sends one whole message. On this non-blocking socket false can simply mean that the send
    // buffer has no room, so a large message may need another try.
    bool Send(uint16_t stream, uint32_t ppid, const void* data, std::size_t n) {
        struct sctp_sndinfo info = {};
        info.snd_sid = stream;
        info.snd_flags = SCTP_EOR;
        // usrsctp carries the ppid as given, so both sides convert it themselves; Receive does the
        // reverse.
        info.snd_ppid = htonl(ppid);
        return usrsctp_sendv(sock, data, n, nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) >= 0;
    }
    // Call this without holding the lock: the stack may answer from inside the call, and
    // OnConnOutputSCTP takes the same lock.
    void Input(const Bytes& packet) { usrsctp_conninput(address, packet.data(), packet.size(), 0); }

    // The packet is copied because its buffer belongs to the stack and is not ours after the
    // return.
    void OnConnOutputSCTP(const uint8_t* p, std::size_t n, bool) override {
        std::lock_guard g(lock);
        out.emplace_back(p, p + n);
    }
    // Empty because this socket was opened with Receive as its callback, and incoming data is
    // recorded there.
    void OnConnReceiveSCTP(struct socket*, const uint8_t*, std::size_t, uint16_t, uint32_t, int,
                           bool) override {}

    // Returns a copy, so the caller can examine it while the callbacks go on adding.
    std::vector<Message> Received() {
        std::lock_guard g(lock);
        return received;
    }
    bool IsUp() {
        std::lock_guard g(lock);
        return up;
    }

    struct socket* sock = nullptr;
    void* address = nullptr;

  private:
    static int Receive(struct socket*, union sctp_sockstore, void* data, std::size_t n,
                       struct sctp_rcvinfo info, int flags, void* self) {
        auto* s = static_cast<Service*>(self);
        if (data) {
            std::lock_guard g(s->lock);
            // Notifications arrive through the same callback as data and must be told apart first,
            // or their bytes would be stored as a message.
            if (flags & MSG_NOTIFICATION) {
                const auto* note = static_cast<const sctp_notification*>(data);
                if (note->sn_header.sn_type == SCTP_ASSOC_CHANGE &&
                    note->sn_assoc_change.sac_state == SCTP_COMM_UP)
                    s->up = true;
            } else {
                const auto* b = static_cast<const uint8_t*>(data);
                s->received.push_back({info.rcv_sid, ntohl(info.rcv_ppid), Bytes(b, b + n)});
            }
            // usrsctp hands the buffer over to the callback, so it is freed here for messages and
            // notifications alike.
            free(data);
        }
        return 1;
    }
};

// The session lives on the media thread and the test thread plays the service. No packet crosses
// between them unless PumpUntil carries it, so a test has to pump before it can expect an effect
// on the other side.
class SctpSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(KezWebRTC::StartStackSCTP());
        ASSERT_TRUE(media.StartThread("xMediaThread"));
        mediaThread = ThreadIdOf(media);
        bool opened = false;
        // Call has finished the lambda when it returns, which is why opened can be captured by
        // reference and read right after.
        media.Call([&] {
            session = std::make_unique<Session>();
            opened = session->OpenSocketSCTP();
        });
        ASSERT_TRUE(opened);
    }
    // The reverse of SetUp: both sockets go first, the session on the thread it was made on, since
    // the stack refuses to finish while a socket exists.
    void TearDown() override {
        service.Close();
        media.Call([&] { session.reset(); });
        media.StopThread();
        EXPECT_TRUE(KezWebRTC::FinishStackSCTP());
    }

    static std::thread::id ThreadIdOf(KezTest::FnThreadWebRTC& t) {
        std::thread::id id;
        t.Call([&] { id = std::this_thread::get_id(); });
        return id;
    }

    // Moves queued packets both ways until `done` holds or a generous bound passes.
    template <class P>
    bool PumpUntil(P done, std::chrono::milliseconds bound = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            // The queues are swapped out under the locks and fed in afterwards without them.
            // Feeding a packet can make the stack send at once, and that callback would wait for
            // ever on a lock this thread held.
            std::deque<Bytes> toService, toUs;
            {
                std::lock_guard g(session->lock);
                toService.swap(session->out);
            }
            {
                std::lock_guard g(service.lock);
                toUs.swap(service.out);
            }
            for (const Bytes& p : toService) service.Input(p);
            if (!toUs.empty())
                media.Call([&] {
                    for (const Bytes& p : toUs) session->InputSCTP(p.data(), static_cast<int>(p.size()));
                });
            if (done()) return true;
            // Sleeps only when nothing moved, which leaves time for the stack's timers without
            // slowing a busy exchange.
            if (toService.empty() && toUs.empty()) std::this_thread::sleep_for(2ms);
        }
        // A last look, since the condition may have come true during the final sleep.
        return done();
    }

    // The service connects, receives our OPEN and (unless told not to) acknowledges it.
    void Associate(bool ack = true) {
        ASSERT_TRUE(service.Connect());
        // The first message to arrive has to be our OPEN, so the channel is announced without the
        // service asking for it.
        ASSERT_TRUE(PumpUntil([&] { return !service.Received().empty(); }));
        const Message open = service.Received()[0];
        EXPECT_EQ(open.stream, 1);
        // In WebRTC data channels ppid 50 marks channel control messages and 51 marks UTF-8 text.
        EXPECT_EQ(open.ppid, 50u);
        EXPECT_EQ(open.bytes, KezWebRTC::BuildOpenDCEP("KezVoIP-Channel"));
        if (ack) {
            const uint8_t a = KezWebRTC::kAckDCEP;
            ASSERT_TRUE(service.Send(1, 50, &a, 1));
            // Waits until the session has seen the ACK; text sent before that would be refused.
            ASSERT_TRUE(PumpUntil([&] { return ChannelOpen(); }));
        }
    }

    bool ChannelOpen() {
        bool open = false;
        media.Call([&] { open = session->IsChannelOpenSCTP(); });
        return open;
    }
    bool SendText(const std::u16string& text) {
        bool sent = false;
        media.Call([&] { sent = session->SendDataChannelText(text.data(), static_cast<int>(text.size())); });
        return sent;
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard g(session->lock);
        return session->texts;
    }
    std::vector<std::pair<int32_t, std::string>> Errors() {
        std::lock_guard g(session->lock);
        return session->errors;
    }
    // Keeps texts apart from control messages, as our OPEN is in the received list of every
    // associated test.
    std::vector<Message> ReceivedOn(uint32_t ppid) {
        std::vector<Message> r;
        for (const Message& m : service.Received())
            if (m.ppid == ppid) r.push_back(m);
        return r;
    }

    KezTest::FnThreadWebRTC media;
    std::thread::id mediaThread;
    std::unique_ptr<Session> session;
    Service service;
};

TEST_F(SctpSession, OurOpenIsAcknowledgedThenTextFlowsBothWays) {
    Associate();
    // "é" is two bytes of UTF-8 and one UTF-16 unit.
    ASSERT_TRUE(SendText(u"h\u00e9llo"));
    ASSERT_TRUE(PumpUntil([&] { return !ReceivedOn(51).empty(); }));
    const Message text = ReceivedOn(51)[0];
    EXPECT_EQ(text.stream, 1);
    EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.end()), "h\xc3\xa9llo");

    const std::string reply = "{\"type\":\"caf\xc3\xa9\"}";
    ASSERT_TRUE(service.Send(1, 51, reply.data(), reply.size()));
    ASSERT_TRUE(PumpUntil([&] { return !Texts().empty(); }));
    EXPECT_EQ(Texts()[0], u"{\"type\":\"caf\u00e9\"}");
    // The reply is 16 bytes of UTF-8 but 15 UTF-16 units, because "é" shrinks from two bytes to
    // one unit.
    EXPECT_EQ(Texts()[0].size(), 15u);

    // A second ACK changes nothing.
    const uint8_t a = KezWebRTC::kAckDCEP;
    ASSERT_TRUE(service.Send(1, 50, &a, 1));
    // The condition never holds, so this pumps for the full 200 ms and gives a wrong reaction time
    // to show. Its false result is expected and not checked.
    PumpUntil([] { return false; }, 200ms);
    EXPECT_TRUE(ChannelOpen());
    EXPECT_TRUE(Errors().empty());
}

// The service has our OPEN but stays silent, so the channel is not open yet. Sending then returns
// false and raises no error callback.
TEST_F(SctpSession, TextBeforeTheAckIsRefusedWithoutAnError) {
    Associate(false);
    EXPECT_FALSE(ChannelOpen());
    EXPECT_FALSE(SendText(u"too early"));
    EXPECT_FALSE(SendText(u""));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(SctpSession, ServiceOpenOnStreamZeroIsAcknowledgedThereAndItsTextDelivered) {
    Associate();
    const std::vector<uint8_t> open = KezWebRTC::BuildOpenDCEP("oai-events");
    ASSERT_TRUE(service.Send(0, 50, open.data(), open.size()));
    // Searches all control messages, because the first of them is our own OPEN on stream 1.
    ASSERT_TRUE(PumpUntil([&] {
        for (const Message& m : ReceivedOn(50))
            if (m.bytes == Bytes{KezWebRTC::kAckDCEP}) return true;
        return false;
    }));
    for (const Message& m : ReceivedOn(50)) {
        if (m.bytes == Bytes{KezWebRTC::kAckDCEP}) {
            EXPECT_EQ(m.stream, 0);
        }
    }
    const std::string text = "on stream zero";
    // Text on the service's channel reaches the same callback as text on ours.
    ASSERT_TRUE(service.Send(0, 51, text.data(), text.size()));
    ASSERT_TRUE(PumpUntil([&] { return !Texts().empty(); }));
    EXPECT_EQ(Texts()[0], u"on stream zero");
}

TEST_F(SctpSession, AMessageDeliveredInPartsArrivesWhole) {
    Associate();
    // Far above the stack's partial-delivery point, so it arrives in several deliveries.
    std::string big(100000, 'x');
    // Marks every 997th byte with a changing letter ('a' at 0, 'j' at 997), so a lost, repeated or
    // swapped part would show among the x's.
    for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
    // Retries until the socket takes the message. Pumping stops at the first success, so it is
    // queued just once.
    ASSERT_TRUE(PumpUntil([&] { return service.Send(1, 51, big.data(), big.size()); }));
    ASSERT_TRUE(PumpUntil([&] { return !Texts().empty(); }));
    ASSERT_EQ(Texts().size(), 1u);
    EXPECT_EQ(Texts()[0], std::u16string(big.begin(), big.end()));
}

TEST_F(SctpSession, ALostPacketIsResentByTheTimerInOrderOnTheMediaThread) {
    Associate();
    {
        std::lock_guard g(session->lock);
        // Set only after the association is up, so the loss cannot hit the handshake. The thread
        // list is cleared with it, so the count below starts here.
        session->dropNext = 1;
        session->outThreads.clear();
    }
    ASSERT_TRUE(SendText(u"first"));
    ASSERT_TRUE(SendText(u"second"));
    // The longer bound leaves room for the retransmission timer. "second" may reach the service
    // before "first" does, but has to be held back until the gap is filled.
    ASSERT_TRUE(PumpUntil([&] { return ReceivedOn(51).size() == 2; }, 20000ms));
    const auto texts = ReceivedOn(51);
    EXPECT_EQ(std::string(texts[0].bytes.begin(), texts[0].bytes.end()), "first");
    EXPECT_EQ(std::string(texts[1].bytes.begin(), texts[1].bytes.end()), "second");
    std::lock_guard g(session->lock);
    EXPECT_GE(session->outThreads.size(), 3u);  // the two sends and at least one resend
    // The resend comes from a timer and not from a call of ours, yet it has to go out on the media
    // thread like the sends.
    for (const auto& id : session->outThreads) EXPECT_EQ(id, mediaThread);
}

TEST_F(SctpSession, AnAbortedAssociationReports405) {
    Associate();
    struct linger linger = {1, 0};
    usrsctp_setsockopt(service.sock, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    usrsctp_close(service.sock);  // sends ABORT
    // Keeps Close in TearDown from closing the socket twice. The address stays registered until
    // then, so the ABORT could still be queued.
    service.sock = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return !Errors().empty(); }));
    EXPECT_EQ(Errors()[0], std::make_pair(405, std::string("SCTP connection lost")));
}

TEST(SctpStack, StartsOnceFinishesOnlyWhenNoSocketIsLeftAndStartsAgain) {
    ASSERT_TRUE(KezWebRTC::StartStackSCTP());
    // Starting a running stack succeeds and is not counted: after three starts, the single
    // successful finish below takes it down.
    EXPECT_TRUE(KezWebRTC::StartStackSCTP());
    KezTest::FnThreadWebRTC media;
    ASSERT_TRUE(media.StartThread("xMediaThread"));
    std::unique_ptr<Session> session;
    bool opened = false;
    media.Call([&] {
        session = std::make_unique<Session>();
        opened = session->OpenSocketSCTP();
    });
    ASSERT_TRUE(opened);
    EXPECT_FALSE(KezWebRTC::FinishStackSCTP());  // a socket still exists: the stack stays up
    EXPECT_TRUE(KezWebRTC::IsStackRunningSCTP());
    EXPECT_TRUE(KezWebRTC::StartStackSCTP());  // and is reused
    // Gives up the socket but keeps the session object, which is opened again below.
    media.Call([&] { session->CloseSCTP(); });
    EXPECT_TRUE(KezWebRTC::FinishStackSCTP());
    EXPECT_FALSE(KezWebRTC::IsStackRunningSCTP());

    // Without a stack the socket cannot open.
    media.Call([&] { opened = session->OpenSocketSCTP(); });
    EXPECT_FALSE(opened);
    // Exactly one error: the earlier open and close reported nothing, and only the failed open
    // did.
    ASSERT_EQ(session->errors.size(), 1u);
    EXPECT_EQ(session->errors[0], std::make_pair(402, std::string("Failed to open SCTP socket")));

    ASSERT_TRUE(KezWebRTC::StartStackSCTP());
    // The failed attempt leaves the session usable, so the same object opens once the stack runs
    // again.
    media.Call([&] { opened = session->OpenSocketSCTP(); });
    EXPECT_TRUE(opened);
    media.Call([&] { session.reset(); });
    EXPECT_TRUE(KezWebRTC::FinishStackSCTP());
}

}  // namespace
