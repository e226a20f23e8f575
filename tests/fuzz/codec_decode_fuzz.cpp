// Hostile payloads into every decoder of both codec sets. The first byte picks the codec,
// the second the packet length; the rest is split into packets so coder history is exercised.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/web_codec_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static CCodecSet* set = [] {
        auto* s = new CCodecSet();
        s->Create();
        return s;
    }();
    static std::unique_ptr<CWebCodecSet> web = [] {
        std::unique_ptr<CWebCodecSet> w;
        CreateWebCodecSet(w);
        return w;
    }();
    const int pick = data[0] % 14;
    const size_t packet = 1 + data[1];
    data += 2;
    size -= 2;
    // Capacity of one packet's PCM as callers give it; decoders must refuse anything larger.
    const int32_t capacity = pick < 10 ? CodecPcmBytes(pick) : 1920;
    std::vector<int16_t> out(capacity / 2 + 8, 0);
    set->ResetAll();
    for (size_t at = 0; at < size; at += packet) {
        const int32_t n = static_cast<int32_t>(size - at < packet ? size - at : packet);
        int32_t produced = 0;
        if (pick < 10) {
            set->Decode(pick, data + at, n, out.data(), capacity, &produced);
        } else {
            web->table[pick - 10]->Reset();
            produced = WebCodecDecode(web.get(), pick - 10, data + at, n, out.data(), capacity);
        }
        if (produced < 0 || produced > capacity) __builtin_trap();
    }
    return 0;
}
