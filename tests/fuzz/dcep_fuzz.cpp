// Hostile data-channel deliveries: DCEP messages, text, and messages in parts. Each record
// of the input is: flags byte (bit 0 end of record, bits 1-2 PPID 50 / 51 / 53 / other),
// stream byte, 16-bit length, then that many bytes.

#include "webrtc/data_channel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class CActions : public KezWebRTC::CDataChannelSCTP::IActions {
  public:
    bool refuse = false;
    bool SendControlSCTP(uint16_t, const uint8_t* d, std::size_t n) override {
        if (!d || n == 0) std::abort();
        return !refuse;
    }
    void DeliverTextSCTP(const char16_t* t, std::size_t n) override {
        if (!t || n == 0) std::abort();
    }
    void ReportErrorSCTP(int32_t code) override {
        if (code != 401 && code != 404) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kPpids[4] = {50, 51, 53, 0};
    CActions actions;
    KezWebRTC::CDataChannelSCTP channel(actions);
    std::size_t at = 0;
    if (size > 0) {
        actions.refuse = data[0] & 1;
        ++at;
    }
    channel.OnAssociationUp();
    actions.refuse = false;
    while (size - at >= 4) {
        const uint8_t flags = data[at];
        const uint16_t stream = data[at + 1];
        std::size_t n = static_cast<std::size_t>(data[at + 2] << 8 | data[at + 3]);
        at += 4;
        if (n > size - at) n = size - at;
        channel.OnDelivery(data + at, n, stream, kPpids[(flags >> 1) & 3], flags & 1);
        at += n;
        if (channel.IsOpen() && !channel.IsOpenSent()) std::abort();
    }
    return 0;
}
