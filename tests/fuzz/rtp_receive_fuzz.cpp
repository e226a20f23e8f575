// Hostile datagrams into a call's receive path: SRTP removal, the source check, telephone
// events, parsing, decoding into the jitter buffer and the 10 ms pulls, with the call's
// steps in between.
//
// Input: one byte of settings, then records of a 16-bit big-endian length and that many
// bytes. Length 0 is one 10 ms step, 0x7FFF one inactivity sweep; the top bit sends the
// datagram from a second source.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/srtp_sip.h"
#include "tests/media/rtp_test_call.h"

namespace {

constexpr int32_t kCodecs[4][2] = {{kCodecPCMU, 0}, {kCodecG722, 9}, {kCodecOpus16K, 107}, {kCodecGSM, 3}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    const uint8_t settings = data[0];
    // Started once for the whole run: each input's sessions would otherwise start and
    // stop the library (and its self-tests) again.
    static const bool library = CKezLibSRTP::StartLibrary();
    static const rtptest::TestKeySDES key;
    (void)library;
    rtptest::CTestCallRTP call;
    const uint32_t peer = rtptest::Ip("127.0.0.1");
    const auto& codec = kCodecs[(settings >> 3) & 3];
    call.RemoteMedia(peer, 4000, codec[0], codec[1], 96, nullptr, (settings & 4) ? key.text : nullptr, false);
    call.SetDetectRFC2833(true, (settings & 1) != 0);
    call.SetConsumerMark(CAudioCOMM::kConsumerRecord, (settings & 2) == 0);
    call.SuspendTimeoutRTP(false);
    call.SetTimeoutLimitRTP(2);
    std::size_t at = 1;
    while (at + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
        at += 2;
        const std::size_t length = word & 0x7FFF;
        if (length == 0) {
            call.Step10ms();
            continue;
        }
        if (length == 0x7FFF) {
            call.InactivityStepRTP();
            continue;
        }
        if (at + length > size) break;
        // An exact copy with the 0 byte the socket puts after a datagram, so that any read
        // past the datagram is caught.
        std::vector<uint8_t> datagram(data + at, data + at + length);
        datagram.push_back(0);
        at += length;
        const bool other = (word & 0x8000) != 0;
        call.OnDatagramRTP(datagram.data(), static_cast<int>(length), other ? "127.0.0.2" : "127.0.0.1",
                           other ? rtptest::Ip("127.0.0.2") : peer, other ? 5000 : 4000);
    }
    for (int i = 0; i < 20; ++i) call.Step10ms();
    if (call.GetJitterBuffer().GetPacketCount() > CJitterBufferRTP::kMaxPackets + 1) __builtin_trap();
    return 0;
}
