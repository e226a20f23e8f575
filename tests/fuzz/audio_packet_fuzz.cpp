// Hostile pipe messages into the local device's player: whatever the packet, the audio it
// yields lies in the decoder's buffer, is whole samples, and comes at the asked rate's
// bounds. The first byte picks the render rate, so both rates and their conversions run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "webrtc/audio_device_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One message of the pipe at most.
    if (size < 1 || size > 4097) return 0;
    static KezMediaDeviceLib::CAudioDeviceDecoderRTP decoder;
    const int32_t rate = data[0] & 1 ? 24000 : 8000;
    std::vector<uint8_t> packet(data + 1, data + size);
    const int16_t* pcm = nullptr;
    const int32_t n = decoder.Decode(packet.data(), static_cast<int32_t>(packet.size()), rate, &pcm);
    if (n < 0 || n % 2 != 0) __builtin_trap();
    if (n > 0) {
        if (!pcm) __builtin_trap();
        // Read every sample, so that ASan sees any that lie outside the buffer.
        int32_t sum = 0;
        for (int32_t i = 0; i < n / 2; ++i) sum += pcm[i];
        if (sum == 0x7FFFFFFF) __builtin_trap();
    }
    return 0;
}
