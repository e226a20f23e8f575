// Hostile input into a call object from both of its sides: datagrams from the caller
// (into the pipe as they came, or as u-law for GSM and G.729, and into the in-band
// detector) and messages from the AI peer's pipe (passed through or transcoded to the
// caller), with the call's messages and 10 ms steps in between.
//
// Input: one byte of settings (codec, mute flags, detection), then records of a 16-bit
// big-endian word: the top two bits give the kind (0 a caller datagram, 1 a pipe message,
// each with that many bytes after it; 2 a call message; 3 a 10 ms step).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/call_rtp.h"
#include "media/codec_table.h"
#include "media/media_message.h"
#include "platform/thread_loop.h"

namespace {

struct Reports final : CMediaReportsRTP {
    void ReportDigit(CCallRTP*, int32_t code, int32_t kind) override {
        if (code < 0 || code > 16 || (kind != 0 && kind != 2)) __builtin_trap();
    }
    void ReportTimeout(CCallRTP*) override {}
};

constexpr int32_t kCodecs[4][2] = {{kCodecPCMU, 0}, {kCodecGSM, 3}, {kCodecG729, 18}, {kCodecOpus48K, 96}};
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order
constexpr int32_t kPeerPort = 9;            // discard: nothing answers there

void Remote(CCallRTP& call, int32_t codec) {
    CMediaMessageRTP m;
    m.call = &call;
    m.values[1] = static_cast<int32_t>(kLoopback);
    m.values[2] = kPeerPort;
    m.values[3] = 101;
    m.codecs.Add(kCodecs[codec][0], kCodecs[codec][1]);
    CCallRTP::RunMessage(nullptr, kMediaMsgRemoteMedia, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) return 0;
    // The call's socket sends on a loop of this thread, as on its media thread.
    static KezPlatform::ThreadLoop loop;
    static const bool bound = (loop.BindToCurrentThread(), true);
    (void)bound;
    const uint8_t settings = data[0];
    Reports reports;
    CCallRTP call(&reports);
    if (!call.OpenSocket("127.0.0.1", 0, true)) return 0;
    Remote(call, settings & 3);
    call.SetMuteRTP((settings & 4) != 0, (settings & 8) != 0);
    call.SetInBandDetection((settings & 16) != 0);
    call.SetDetectRFC2833(true, (settings & 32) != 0);
    std::size_t at = 1;
    while (at + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
        at += 2;
        const int kind = word >> 14;
        const std::size_t length = word & 0x3FFF;
        if (kind == 3) {
            call.StepRTP();
            continue;
        }
        if (kind == 2) {
            CMediaMessageRTP m;
            m.call = &call;
            const int32_t id = kMediaMsgSendDigit + static_cast<int32_t>(length % 17);
            m.values[0] = static_cast<int32_t>(length >> 5) - 20;
            m.flags[0] = (length & 16) != 0;
            m.flags[1] = (length & 8) != 0;
            // Messages that need a media thread or the port pool are left out.
            if (id == kMediaMsgNewPort || id == kMediaMsgAttach || id == kMediaMsgDetach ||
                id == kMediaMsgLink || id == kMediaMsgPipe)
                continue;
            if (id == kMediaMsgRemoteMedia) {
                Remote(call, static_cast<int32_t>(length >> 5) & 3);
                continue;
            }
            if (id == kMediaMsgQueuePCM)
                m.block.assign(data + 1, data + std::min<std::size_t>(size, 1 + length));
            CCallRTP::RunMessage(nullptr, id, m);
            continue;
        }
        if (at + length > size) break;
        // An exact copy with the 0 byte the socket puts after a datagram, so that any read
        // past it is caught.
        std::vector<uint8_t> bytes(data + at, data + at + length);
        bytes.push_back(0);
        at += length;
        if (kind == 0)
            call.OnDatagramRTP(bytes.data(), static_cast<int>(length), "127.0.0.1", kLoopback, kPeerPort);
        else
            call.OnPipeMessage(bytes.data(), static_cast<int32_t>(length), nullptr);
    }
    for (int i = 0; i < 20; ++i) call.StepRTP();
    call.CloseSocket();
    return 0;
}
