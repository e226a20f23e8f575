// Waves loaded from memory come from the host: any block must be taken as a playable WAV
// image within its own bytes, or refused without an error code (then played as raw PCM).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media/codec_table.h"
#include "media/media_wave.h"
#include "media/wave_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const auto bytes = static_cast<int32_t>(size);
    CWaveSource source;
    if (source.LoadMemory(data, bytes)) {
        if (!source.ReadData() || source.LastError() != 0) std::abort();
        if (RateCodeFromRate(source.Rate()) < 0) std::abort();
        if (source.Size() < 0 || source.Size() > bytes) std::abort();  // never more than the block holds
        if (source.Size() > 0 && !source.Data()) std::abort();
    } else if (source.LastError() != 0) {
        std::abort();
    }
    // The store takes any block; its chunks and packets stay inside the wave.
    CMediaWave wave;
    if (!wave.Load(nullptr, data, bytes)) return 0;
    const int32_t length = wave.GetLengthMs();
    if (length <= 0 || length % CMediaWave::kChunkMs != 0) std::abort();
    for (int32_t ms : {0, length / 2 / 20 * 20, length - 20}) {
        if (ms < 0) continue;
        if (!wave.PcmAt(kRate48K, ms / 60 * 60, 10)) std::abort();
        const uint8_t* packet = nullptr;
        int32_t n = 0;
        wave.PacketAt(kCodecPCMA, ms, &packet, &n);
    }
    return 0;
}
