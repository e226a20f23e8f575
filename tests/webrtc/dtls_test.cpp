/*
 * Runs the DTLS client endpoint against an OpenSSL server in the same process and checks the
 * handshake, the exported keys, certificate pinning, resending, application data and reset. What
 * the client sends collects in its outbox; Link hands each batch to the server's Feed and the
 * replies to FeedDTLS until the outbox stays empty. A handshake needs the calling thread's DTLS
 * contexts, which the fixture creates, and a remote fingerprint set beforehand. Lost flights are
 * simulated by index, and only the endpoint's timer gets such a handshake moving again. The
 * fingerprint parser and formatter are tested on their own, without a connection.
 */
#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"
#include "webrtc/dtls_fingerprint.h"

#include "tests/webrtc/dtls_test_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using KezTestDTLS::CTestClientDTLS;
using KezTestDTLS::CTestIdentity;
using KezTestDTLS::CTestServerDTLS;
using KezTestDTLS::Packet;

// Moves datagrams both ways until neither side has anything to say. `dropClient`
// decides, by the index of the client's flush, whether its datagrams are lost.
struct Link {
    Link(CTestClientDTLS& c, CTestServerDTLS& s) : client(c), server(s) {}

    CTestClientDTLS& client;
    CTestServerDTLS& server;
    std::function<bool(int)> dropClientFlight = [](int) { return false; };
    std::function<bool(int)> dropServerFlight = [](int) { return false; };
    // A dropped flight uses up its index too, so the resend gets the next one and a test for `i ==
    // 0` loses only the first attempt. Server flights are counted only when there are replies.
    int clientFlights = 0;
    int serverFlights = 0;
    // Filled before the drop is decided, so lost flights are in the log as well.
    std::vector<std::vector<Packet>> clientFlightLog;

    void Pump() {
        // The bound of 50 rounds keeps two ends that go on answering each other from hanging the
        // test.
        for (int round = 0; round < 50 && !client.outbox.empty(); ++round) {
            std::vector<Packet> flight;
            flight.swap(client.outbox);
            clientFlightLog.push_back(flight);
            // After a drop the outbox is empty, so the loop ends and the handshake stays stuck
            // until HandleTimeoutDTLS fills it again.
            if (dropClientFlight(clientFlights++)) continue;
            std::vector<Packet> replies;
            for (const auto& d : flight)
                for (auto& r : server.Feed(d)) replies.push_back(std::move(r));
            if (replies.empty()) continue;
            if (dropServerFlight(serverFlights++)) continue;
            for (const auto& r : replies) client.FeedDTLS(r.data(), static_cast<int>(r.size()));
        }
    }

    // Pumps, and while the handshake is stuck waits for the endpoint's timer and lets it
    // resend, as the owner's thread timer would.
    void RunWithTimer(int maxTimeouts) {
        // Without losses this alone completes the handshake and the loop below never sleeps.
        Pump();
        for (int i = 0; i < maxTimeouts && !client.completed && !client.failed; ++i) {
            const int64_t ms = client.GetTimeoutDTLS();
            ASSERT_GE(ms, 0) << "a stuck handshake has its retransmission timer running";
            ASSERT_LE(ms, 60000);
            // The extra 5 ms put the wake-up past the deadline; a timeout handled too early would
            // resend nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(ms + 5));
            client.HandleTimeoutDTLS();
            Pump();
        }
    }
};

class Dtls : public ::testing::Test {
  protected:
    // The contexts belong to a thread, and gtest runs SetUp and the test body on the same one. If
    // the assertion fails, the body is not run.
    void SetUp() override {
        KezWebDTLS::CreateThreadContextsDTLS();
        ASSERT_TRUE(KezWebDTLS::HasThreadContextDTLS());
    }
    CTestIdentity service;
};

// A DTLS record header is 13 bytes with the body length big-endian in bytes 11 and 12. Length
// bytes 0x00 0x40 mean 64, so the datagram must be 77 bytes; a cut record or a second one behind
// it fails the check.
bool IsOneRecord(const Packet& d) {
    return d.size() >= 13 && d.size() == 13u + (d[11] << 8 | d[12]);
}

TEST_F(Dtls, HandshakeExportsTheSameKeysOnBothEnds) {
    CTestServerDTLS server(service);
    CTestClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    client.StartHandshakeDTLS();
    Link link{client, server};
    link.Pump();

    ASSERT_EQ(client.completed, 1) << client.reason;
    EXPECT_EQ(client.failed, 0);
    EXPECT_TRUE(client.IsHandshakeDoneDTLS());
    ASSERT_TRUE(server.done());
    // Two directions of 16 key bytes and 14 salt bytes each.
    EXPECT_EQ(client.keys.size(), 60u);
    EXPECT_EQ(client.keys, server.ExportKeys());
    // The certificate we present is the one whose fingerprint we offer.
    EXPECT_EQ(server.ClientFingerprint(), KezWebDTLS::GetLocalFingerprintDTLS());
    // 32 bytes as two hex digits each, with 31 colons between them: 95 characters.
    EXPECT_EQ(KezWebDTLS::GetLocalFingerprintDTLS().size(), 32u * 3 - 1);

    // Each datagram carries exactly one record, within the MTU; the second flight
    // (certificate, key exchange, verify, change cipher spec, finished) is several.
    std::size_t datagrams = 0;
    for (const auto& flight : link.clientFlightLog)
        for (const auto& d : flight) {
            ++datagrams;
            EXPECT_TRUE(IsOneRecord(d)) << d.size();
            EXPECT_LE(d.size(), static_cast<std::size_t>(KezWebDTLS::kMtuDTLS));
        }
    ASSERT_GE(link.clientFlightLog.size(), 2u);
    EXPECT_GE(link.clientFlightLog[1].size(), 4u);
    // -1 stands for no timer running, which is why RunWithTimer insists on a value of at least 0
    // while the handshake is stuck.
    EXPECT_EQ(client.GetTimeoutDTLS(), -1) << "nothing to resend once done";
    EXPECT_EQ(client.serverRecords, 0);
}

TEST_F(Dtls, ServiceCertificateMustMatchTheAnswersFingerprint) {
    const std::string good = service.Fingerprint();
    // Changing one hex digit keeps the text well formed and of the right length, so only the
    // comparison with the certificate can reject it.
    std::string flipped = good;
    flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
    // Drops the colons and lowers the case, leaving 64 of the 95 characters.
    std::string lower;
    for (char c : good)
        if (c != ':') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string sha1 = KezTestDTLS::DigestText(service.cert, EVP_sha1());
    struct Case {
        const char* hash;
        std::string digest;
        bool accepted;
        // False only in the last row, where no fingerprint is set at all: a missing one must fail
        // the handshake and not accept whatever certificate comes.
        bool set = true;
    } cases[] = {
        {"sha-256", good, true},
        {"SHA-256", lower, true},  // either case, colons optional
        {"sha-1", sha1, true},
        {"sha-256", flipped, false},
        {"sha-256", good.substr(0, good.size() - 3), false},
        {"sha-256", good + ":00", false},
        {"md5", good, false},
        {"sha-1", good, false},  // a SHA-256 digest under another function's name
        {"sha-256", "", false, false},
    };
    for (const auto& c : cases) {
        CTestServerDTLS server(service);
        CTestClientDTLS client;
        if (c.set) client.SetRemoteFingerprintDTLS(c.hash, c.digest.c_str());
        client.StartHandshakeDTLS();
        Link link{client, server};
        link.Pump();
        EXPECT_EQ(client.completed, c.accepted ? 1 : 0) << c.hash << " " << c.digest;
        EXPECT_EQ(client.failed, c.accepted ? 0 : 1) << c.hash << " " << c.digest << " " << client.reason;
        if (c.accepted) continue;
        // A rejected certificate must leave nothing usable behind: no keys, no connection, just
        // one failure with a reason.
        EXPECT_TRUE(client.keys.empty());
        EXPECT_FALSE(client.HasConnectionDTLS());
        EXPECT_FALSE(client.reason.empty());
        EXPECT_FALSE(server.done()) << "the handshake fails before the service finishes it";
    }
}

TEST_F(Dtls, LostFlightsAreResentWhenTheOwnerDrivesTheTimer) {
    struct Case {
        const char* what;
        // Flight indexes start at 0, so -1 matches none and that direction loses nothing.
        int clientFlight;  // -1: none
        int serverFlight;
    } cases[] = {
        {"first client flight", 0, -1},
        {"second client flight", 1, -1},
        {"first server flight", -1, 0},
    };
    for (const auto& c : cases) {
        CTestServerDTLS server(service);
        CTestClientDTLS client;
        client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
        client.StartHandshakeDTLS();
        Link link{client, server};
        // With clientFlight 1, flight 0 arrives, flight 1 is lost and the timer's resend goes out
        // as flight 2, which passes.
        link.dropClientFlight = [&](int i) { return i == c.clientFlight; };
        link.dropServerFlight = [&](int i) { return i == c.serverFlight; };
        link.RunWithTimer(3);
        EXPECT_EQ(client.completed, 1) << c.what << ": " << client.reason;
        EXPECT_EQ(client.keys, server.ExportKeys()) << c.what;
    }
}

TEST_F(Dtls, ApplicationDataAfterTheHandshake) {
    CTestServerDTLS server(service);
    CTestClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    EXPECT_FALSE(client.WriteDTLS(reinterpret_cast<const uint8_t*>("x"), 1)) << "no connection yet";
    client.StartHandshakeDTLS();
    Link link{client, server};
    link.Pump();
    ASSERT_EQ(client.completed, 1);

    const std::string up = "sctp packet up";
    ASSERT_TRUE(client.WriteDTLS(reinterpret_cast<const uint8_t*>(up.data()), static_cast<int>(up.size())));
    // Pump has emptied the outbox, so the one entry is the datagram just written.
    ASSERT_EQ(client.outbox.size(), 1u);
    EXPECT_TRUE(IsOneRecord(client.outbox[0]));
    server.Feed(client.outbox[0]);
    ASSERT_EQ(server.received.size(), 1u);
    EXPECT_EQ(std::string(server.received[0].begin(), server.received[0].end()), up);

    // Two records in one datagram: the first read returns one, the next the other.
    auto first = server.Write("first");
    auto second = server.Write("second");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The server's two writes came out as separate datagrams and are joined by hand.
    Packet both = first[0];
    both.insert(both.end(), second[0].begin(), second[0].end());
    uint8_t buf[8192];
    int n = client.ReadDTLS(both.data(), static_cast<int>(both.size()), buf, sizeof buf);
    // A negative result would turn into a huge length in the string constructor, so it counts as
    // 0.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0), "first");
    // A null datagram of length 0 brings no input and asks for what is still buffered from the
    // previous one; 0 then means nothing is left.
    n = client.ReadDTLS(nullptr, 0, buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n > 0 ? n : 0), "second");
    EXPECT_EQ(client.ReadDTLS(nullptr, 0, buf, sizeof buf), 0);

    // SRTP and STUN share the socket; they are not DTLS and are left alone.
    const uint8_t rtp[] = {0x80, 0x6F, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9};
    const uint8_t stun[] = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(client.ReadDTLS(rtp, sizeof rtp, buf, sizeof buf), 0);
    EXPECT_EQ(client.ReadDTLS(stun, sizeof stun, buf, sizeof buf), 0);
    EXPECT_TRUE(client.IsHandshakeDoneDTLS());
}

TEST_F(Dtls, StrayDatagramsDuringTheHandshakeAreIgnored) {
    CTestServerDTLS server(service);
    CTestClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    client.StartHandshakeDTLS();
    const uint8_t stun[] = {0x00, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Looks like a DTLS 1.2 handshake record (type 22, version FE FD), but its header announces
    // 200 bytes and only 3 follow.
    const uint8_t junkRecord[] = {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 9, 0, 200, 1, 2, 3};
    client.FeedDTLS(stun, sizeof stun);
    client.FeedDTLS(junkRecord, sizeof junkRecord);
    client.FeedDTLS(nullptr, 10);
    Link link{client, server};
    link.Pump();
    EXPECT_EQ(client.completed, 1) << client.reason;
}

TEST_F(Dtls, ThreadWithoutContextFailsAtOnce) {
    CTestClientDTLS client;
    // SetUp made contexts for the test's thread only, so a new thread has none. The join comes
    // before the client's results are read.
    std::thread([&] {
        client.StartHandshakeDTLS();
        EXPECT_FALSE(KezWebDTLS::HasThreadContextDTLS());
    }).join();
    EXPECT_EQ(client.failed, 1);
    EXPECT_FALSE(client.reason.empty());
    EXPECT_TRUE(client.outbox.empty());
    EXPECT_FALSE(client.HasConnectionDTLS());
}

TEST_F(Dtls, ResetFromInsideTheRecordCallback) {
    CTestServerDTLS server(service);
    CTestClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    client.StartHandshakeDTLS();
    // The first flight is already out before the callback is installed, so the callback first
    // fires on the second flight.
    ASSERT_EQ(client.outbox.size(), 1u);
    // The second flight is several records; the transport resets after the first.
    client.afterRecord = [&] { client.ResetDTLS(); };
    Link link{client, server};
    link.Pump();
    EXPECT_EQ(link.clientFlightLog.size(), 2u);
    EXPECT_EQ(link.clientFlightLog.back().size(), 1u) << "no record after the reset";
    EXPECT_FALSE(client.HasConnectionDTLS());
    EXPECT_EQ(client.completed, 0);

    // And the endpoint can start over.
    client.afterRecord = nullptr;
    // A new server, because the old one is stuck in the middle of a handshake. The fingerprint is
    // not set again: it has to survive ResetDTLS, or this handshake would fail.
    CTestServerDTLS again(service);
    client.StartHandshakeDTLS();
    Link second{client, again};
    second.Pump();
    EXPECT_EQ(client.completed, 1) << client.reason;
}

TEST(DtlsFingerprint, ParseTable) {
    // 128 hex digits are the 64 bytes of a SHA-512 digest.
    const std::string sha512(128, 'f');
    struct Case {
        const char* hash;
        const char* digest;
        bool ok;
        int length;
    } cases[] = {
        {"sha-256",
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff",
         true, 32},
        {"sha-1", "0011223344556677889900112233445566778899", true, 20},
        {"sha-512", sha512.c_str(), true, 64},
        {"sha-256", "0", false, 0},
        {"sha-256", "zz", false, 0},
        {"sha-1", "00112233445566778899001122334455667788990", false, 0},   // odd digit count
        {"sha-1", "001122334455667788990011223344556677889900", false, 0},  // too long
        {"sha256", "0011223344556677889900112233445566778899", false, 0},
        {"", "", false, 0},
        {nullptr, "00", false, 0},
    };
    for (const auto& c : cases) {
        KezWebDTLS::CFingerprintDTLS f;
        EXPECT_EQ(KezWebDTLS::ParseFingerprintDTLS(c.hash, c.digest, f), c.ok) << (c.hash ? c.hash : "null");
        // A rejected text must leave the length at 0 and the fingerprint unset, so that no
        // half-parsed digest remains.
        EXPECT_EQ(f.length, c.length);
        EXPECT_EQ(f.IsSet(), c.ok);
    }
    const uint8_t bytes[] = {0x0A, 0xFF, 0x10};
    EXPECT_EQ(KezWebDTLS::FormatFingerprintDTLS(bytes, 3), "0A:FF:10");
}

}  // namespace
