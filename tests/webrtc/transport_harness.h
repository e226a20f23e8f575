/*
 * Runs one WebRTC transport on its own media thread so that a test can drive it from outside and
 * see what comes out. The harness builds the transport, binds it to a free loopback port and
 * destroys it on that thread, and calls into it are passed across through On. Recorders collect
 * what the transport reports behind a lock, and tests usually poll them with WaitFor. A UDP socket
 * plays the far end, while the tone and Opus helpers feed the pipe side and decode what it got.
 * Start must succeed before On, Offer or Answer is used, and Stop ends that.
 */
#pragma once
// An AI peer's WebRTC endpoint on a WebRTC media thread of its own, bound to a loopback
// port, with an owner that records what comes up; and a plain UDP socket for the far end.

#include "webrtc/dtls_context.h"
#include "webrtc/main_webrtc.h"

#include "media/web_codec_set.h"
#include "tests/media/audio_signals.h"

#include "media/srtp_library.h"
#include "net/socket_error.h"
#include "runtime/thread_shift.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "webrtc/sctp_stack.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace KezTestWebRTC {

using Bytes = std::vector<uint8_t>;

// The result is in network byte order, ready for s_addr. Text that does not parse gives 0.
inline uint32_t Loopback(const char* text = "127.0.0.1") {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Keeps what the transport reports, in order of arrival. Callbacks can arrive while the test
// thread is reading, so every access takes the lock and the getters return copies instead of
// references.
class CRecordingOwner : public KezWebRTC::IKezOwnerWebRTC {
  public:
    std::vector<std::pair<int32_t, std::string>> Statuses() {
        std::lock_guard g(m_lock);
        return m_statuses;
    }
    std::vector<int32_t> StatusIds() {
        std::vector<int32_t> ids;
        // Goes through Statuses and takes no lock here. std::mutex is not recursive, so holding it
        // around this call would lock it twice on one thread.
        for (const auto& s : Statuses()) ids.push_back(s.first);
        return ids;
    }
    int Count(int32_t id) {
        int n = 0;
        for (int32_t s : StatusIds()) n += s == id;
        return n;
    }
    std::vector<Bytes> Audio() {
        std::lock_guard g(m_lock);
        return m_audio;
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard g(m_lock);
        return m_texts;
    }
    std::vector<std::string> SetupFailures() {
        std::lock_guard g(m_lock);
        return m_failures;
    }
    void Clear() {
        // One lock covers all four lists, so no callback can land between two of the clears.
        std::lock_guard g(m_lock);
        m_statuses.clear();
        m_audio.clear();
        m_texts.clear();
        m_failures.clear();
    }

    void OnAudioPacketWebRTC(const uint8_t* p, int n) override {
        std::lock_guard g(m_lock);
        m_audio.emplace_back(p, p + n);
    }
    void OnChannelTextWebRTC(const char16_t* t, int n) override {
        std::lock_guard g(m_lock);
        // n counts UTF-16 units, not bytes, and the text need not end in a zero.
        m_texts.emplace_back(t, static_cast<std::size_t>(n));
    }
    void OnStatusWebRTC(int32_t id, const char* text) override {
        std::lock_guard g(m_lock);
        m_statuses.emplace_back(id, text);
    }
    void OnSetupFailedWebRTC(const char* reason) override {
        std::lock_guard g(m_lock);
        m_failures.emplace_back(reason);
    }

  private:
    std::mutex m_lock;
    std::vector<std::pair<int32_t, std::string>> m_statuses;
    std::vector<Bytes> m_audio;
    std::vector<std::u16string> m_texts;
    std::vector<std::string> m_failures;
};

// The WebRTC side's error notification, recorded.
class CRecordingErrors : public KezSocketWebRTC::CSocketErrorTargetWebRTC {
  public:
    // Registers itself for as long as it lives. The destructor sets the target to null and does
    // not restore an earlier one, so two of these must not overlap.
    CRecordingErrors() { KezSocketWebRTC::SetSocketErrorTargetWebRTC(this); }
    ~CRecordingErrors() { KezSocketWebRTC::SetSocketErrorTargetWebRTC(nullptr); }
    std::vector<std::pair<int32_t, std::string>> Lines() {
        std::lock_guard g(m_lock);
        return m_lines;
    }
    int Count(int32_t code) {
        int n = 0;
        for (const auto& l : Lines()) n += l.first == code;
        return n;
    }
    void OnSocketErrorCode(int32_t) override {}
    void OnSocketErrorText(int32_t code, const char* line) override {
        std::lock_guard g(m_lock);
        m_lines.emplace_back(code, line);
    }

  private:
    std::mutex m_lock;
    std::vector<std::pair<int32_t, std::string>> m_lines;
};

class CTransportHarness {
  public:
    CTransportHarness() = default;
    ~CTransportHarness() { Stop(); }

    // Start with the process-wide libraries the transport needs (libsrtp, the SCTP stack),
    // which Stop releases again.
    bool StartWithLibraries(bool forwarding = true) {
        // Each flag is set only after its library has started. When a later step fails, Stop
        // releases just what was really started.
        if (!KezMediaSRTP::StartLibrarySRTP()) return false;
        m_bSrtp = true;
        if (!KezWebRTC::StartStackSCTP()) return false;
        m_bSctp = true;
        return Start(forwarding);
    }

    bool Start(bool forwarding = true) {
        if (!media.StartThread("xMediaThread", 0, true)) return false;
        bool ok = false;
        // The lambda writes to ok by reference and ok is read straight afterwards, so this relies
        // on Call returning only once the lambda has run.
        media.Call([&] {
            KezWebDTLS::CreateThreadContextsDTLS();
            KezSystemWebRTC::BeginThreadShiftGroup();
            transport = std::make_unique<KezWebRTC::CKezMainWebRTC>(&owner);
            // Port 0 lets the system pick a free port, which GetLocalName then reads back into
            // port, so tests running side by side do not collide. An early return leaves ok false
            // but the transport in place, and Stop still cleans it up.
            if (!transport->GetSocketWebRTC().BindSocketUDP("127.0.0.1", 0)) return;
            std::string address;
            if (!transport->GetSocketWebRTC().GetLocalName(address, port)) return;
            transport->SetLocalAddress(address, port);
            transport->SetSocketOpen(true);
            transport->SetStatusForwarding(forwarding);
            transport->GetSocketWebRTC().AttachGroup();
            ok = true;
        });
        return ok;
    }
    // The order matters: the transport is destroyed on its own thread, then the thread ends, and
    // only then are the libraries it used released, in reverse order of starting. A second call
    // does nothing, as the pointer is null and the flags are cleared, so a test may stop early and
    // leave the destructor to call it again.
    void Stop() {
        if (transport) {
            media.Call([&] { transport.reset(); });
            media.StopThread();
        }
        if (m_bSctp) KezWebRTC::FinishStackSCTP();
        if (m_bSrtp) KezMediaSRTP::StopLibrarySRTP();
        m_bSctp = m_bSrtp = false;
    }

    // Runs `f(transport)` on the media thread and returns its result.
    template <class F>
    auto On(F f) -> decltype(f(std::declval<KezWebRTC::CKezMainWebRTC&>())) {
        using R = decltype(f(std::declval<KezWebRTC::CKezMainWebRTC&>()));
        // A void result cannot be stored in a variable, so that case needs its own branch.
        // Otherwise the result type must be default constructible and assignable. The transport is
        // dereferenced unchecked in both.
        if constexpr (std::is_void_v<R>) {
            media.Call([&] { f(*transport); });
        } else {
            R result{};
            media.Call([&] { result = f(*transport); });
            return result;
        }
    }

    std::string Offer(const char* code) {
        return On([&](KezWebRTC::CKezMainWebRTC& t) {
            std::string offer;
            t.CreateOffer(code, offer);
            return offer;
        });
    }
    bool Answer(const std::string& text) {
        return On([&](KezWebRTC::CKezMainWebRTC& t) { return t.AcceptAnswer(text.c_str()); });
    }

    KezTest::FnThreadWebRTC media;
    std::unique_ptr<KezWebRTC::CKezMainWebRTC> transport;
    // The transport is given this object's address. Members are destroyed in reverse order, so
    // owner would go before transport, and the Stop in the destructor is what makes the transport
    // go first.
    CRecordingOwner owner;
    int port = 0;

  private:
    bool m_bSrtp = false;
    bool m_bSctp = false;
};

// A plain non-blocking UDP socket on loopback.
class CUdpPeer {
  public:
    // The address is zeroed, so the bind asks for port 0 and the system chooses one. getsockname
    // then overwrites the same structure with the real port, which is stored in host order.
    CUdpPeer() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Loopback();
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~CUdpPeer() { close(m_fd); }
    // A copy would share the descriptor and close it a second time.
    CUdpPeer(const CUdpPeer&) = delete;
    CUdpPeer& operator=(const CUdpPeer&) = delete;

    void SendTo(int toPort, const Bytes& b) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Loopback();
        a.sin_port = htons(static_cast<uint16_t>(toPort));
        sendto(m_fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // One datagram within `ms`, or false.
    bool Receive(Bytes& out, int ms = 5000) const {
        pollfd p{m_fd, POLLIN, 0};
        // Zero is a timeout and a negative value an error. Both return false and leave out
        // untouched.
        if (poll(&p, 1, ms) <= 0) return false;
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
        // An empty datagram counts as received and gives an empty out.
        uint8_t buf[65536];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        out.assign(buf, buf + n);
        return true;
    }

    int port = 0;

  private:
    int m_fd = -1;
};

// Polls `p` until it holds or a generous bound passes.
template <class P>
bool WaitFor(P p, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so one that already holds returns at once, and one
    // that comes true during the last sleep still counts.
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// 20 ms A-law packets of a tone from the pipe into the transport, paced like a caller.
inline void SendPipeTone(CTransportHarness& harness, double hz, int packets) {
    const auto tone = testsig::Tone(8000, hz, 160 * packets);
    CWebCodecSet codecs;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < packets; ++i) {
        // A 12-byte RTP header and 160 A-law bytes, one for each sample of 20 ms at 8000 Hz. Byte
        // 0 is RTP version 2 and byte 1 is payload type 8, which is PCMA.
        Bytes packet(12 + 160);
        packet[0] = 0x80;
        packet[1] = 8;
        packet[2] = static_cast<uint8_t>(i >> 8), packet[3] = static_cast<uint8_t>(i);
        const uint32_t ts = 160u * static_cast<uint32_t>(i);
        // Writes the timestamp high byte first. It counts samples, so packet 3 has 480, or 0x1E0,
        // sent as 00 00 01 E0.
        for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
        packet[11] = 0x42;
        // The input size is in bytes: 160 samples of 16 bits make 320.
        WebCodecEncode(&codecs, kWebCodecPCMA, tone.data() + 160 * i, 320, packet.data() + 12);
        harness.On([&](KezWebRTC::CKezMainWebRTC& t) { t.SendPipeAudio(packet.data(), 172); });
        // Steps from the previous deadline and not from the current time, so the time spent
        // encoding does not add up to a slower stream.
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
}

// What reached the pipe from the service, decoded as the pipe's Opus (24 kHz); packets of
// any other payload type than 107 are counted in `others`.
inline std::vector<int16_t> DecodePipeOpus(const std::vector<Bytes>& audio, int& others) {
    CWebCodecSet codecs;
    std::vector<int16_t> pcm;
    others = 0;
    for (const Bytes& p : audio) {
        // The mask removes the marker bit, which shares this byte with the payload type. Packets
        // must hold at least the 12-byte header, as sizes are not checked here.
        if ((p[1] & 0x7F) != 107) {
            ++others;
            continue;
        }
        // 2880 samples are 120 ms at 24 kHz, the longest an Opus packet can last.
        int16_t frame[2880];
        const int32_t n = WebCodecDecode(&codecs, kWebCodecOpus24K, p.data() + 12,
                                         static_cast<int32_t>(p.size() - 12), frame, sizeof frame);
        // The decoder returns bytes, hence the division: a 20 ms packet gives 960 bytes, which are
        // 480 samples.
        pcm.insert(pcm.end(), frame, frame + n / 2);
    }
    return pcm;
}

}  // namespace KezTestWebRTC
