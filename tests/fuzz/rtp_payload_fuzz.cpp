// Hostile RTP packets into the payload finder: the payload must lie inside the packet.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/rtp_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    // A copy of exactly the input's length, so any read past it is caught.
    std::vector<uint8_t> packet(data, data + size);
    const uint8_t* payload = nullptr;
    int32_t length = 0;
    const int32_t n = static_cast<int32_t>(size);
    if (KezWebRTC::RtpPacketPayload(packet.data(), n, &payload, &length)) {
        if (length <= 0 || payload < packet.data() || payload + length > packet.data() + n) __builtin_trap();
    }
    KezWebRTC::RtpPacketCodecIndex(packet.data(), n);
    return 0;
}
