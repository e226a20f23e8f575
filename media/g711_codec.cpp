/*
 * Converts between 16-bit PCM and G.711 codes through four tables computed at compile time. The
 * expand and compress functions fill those tables; at run time the exported block functions pick a
 * law's table and share one encode loop and one decode loop. A refused call gives 0 and writes
 * nothing, and no state is kept between calls.
 */
#include "media/g711_codec.h"

#include <array>

namespace {

constexpr int32_t kG711BlockBytes = 320;

// The XOR undoes A-law's inversion of alternate bits, after which a set top bit means positive.
// Code 0xD5 becomes 0x80, segment 0, and expands to 8.
constexpr int16_t ExpandALaw(uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

// The code is stored inverted, and 0x84 is a bias that is shifted with the value and then taken
// off: 0xFF gives 0, and 0x00 gives 132 - (252 << 7) = -32124.
constexpr int16_t ExpandMuLaw(uint8_t code) {
    const int u = ~code & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// v is a 14-bit two's-complement value standing for the sample 4v.
constexpr int32_t FourteenBit(int k) {
    return k >= 8192 ? k - 16384 : k;
}

constexpr uint8_t CompressMuLaw(int32_t v) {
    constexpr int kSegEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int mask = 0xFF;
    int m = v;
    if (m < 0) {
        m = -m;
        mask = 0x7F;
    }
    // The clipped 8159 plus the bias of 33 is 8192, one past the last segment end, so full scale
    // leaves through the seg >= 8 return as 0x80, or as 0x00 when negative.
    if (m > 8159) m = 8159;
    m += 0x84 >> 2;
    int seg = 0;
    while (seg < 8 && m > kSegEnds[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((seg << 4) | ((m >> (seg + 1)) & 0x0F)) ^ mask);
}

// The magnitude of a negative input is taken as is, not as its one's complement; the table
// is kept that way because recordings and peers already carry its codes.
constexpr uint8_t CompressALaw(int32_t v) {
    constexpr int kSegEnds[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
    const int mask = v >= 0 ? 0xD5 : 0x55;
    const int m = (v >= 0 ? 4 * v : -4 * v) >> 3;
    int code = 0x7F;
    // Only v = -8192 gives 4096; it keeps the preset top code, and the test stops the search from
    // running past kSegEnds.
    if (m <= 4095) {
        int seg = 0;
        while (m > kSegEnds[seg]) ++seg;
        const int quant = seg < 2 ? (m >> 1) & 0x0F : (m >> seg) & 0x0F;
        code = (seg << 4) | quant;
    }
    return static_cast<uint8_t>(code ^ mask);
}

template <class T, std::size_t N, class F>
constexpr std::array<T, N> MakeTable(F f) {
    std::array<T, N> t{};
    for (std::size_t k = 0; k < N; ++k) t[k] = f(static_cast<int>(k));
    return t;
}

}  // namespace

constinit const std::array<int16_t, 256> kALawDecodeTable =
    MakeTable<int16_t, 256>([](int k) { return ExpandALaw(static_cast<uint8_t>(k)); });
constinit const std::array<int16_t, 256> kMuLawDecodeTable =
    MakeTable<int16_t, 256>([](int k) { return ExpandMuLaw(static_cast<uint8_t>(k)); });
constinit const std::array<uint8_t, 16384> kALawEncodeTable =
    MakeTable<uint8_t, 16384>([](int k) { return CompressALaw(FourteenBit(k)); });
constinit const std::array<uint8_t, 16384> kMuLawEncodeTable =
    MakeTable<uint8_t, 16384>([](int k) { return CompressMuLaw(FourteenBit(k)); });

namespace {

inline int32_t EncodeBlock(const uint8_t* table, const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    if (pcmBytes <= 0 || pcmBytes % kG711BlockBytes != 0) return 0;
    const int32_t n = pcmBytes / 2;
    for (int32_t i = 0; i < n; ++i) {
        // Division truncates toward zero, so -1..-3 share the code of 0.
        const int32_t q = pcm[i] / 4;
        // The mask turns a negative quotient into its 14-bit index: -1 becomes 16383, which
        // FourteenBit mapped back to -1 when the table was built.
        out[i] = table[q & 0x3FFF];
    }
    return n;
}

inline int32_t DecodeBlock(const int16_t* table, const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                           int32_t pcmCapacity) {
    // The product is formed in 64 bits so that it cannot overflow; a payload that does not fit is
    // refused, not cut.
    if (payloadBytes <= 0 || static_cast<int64_t>(payloadBytes) * 2 > pcmCapacity) return 0;
    for (int32_t i = 0; i < payloadBytes; ++i) pcm[i] = table[payload[i]];
    return payloadBytes * 2;
}

}  // namespace

int32_t EncodeALawBlock(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    return EncodeBlock(kALawEncodeTable.data(), pcm, pcmBytes, out);
}

int32_t EncodeMuLawBlock(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    return EncodeBlock(kMuLawEncodeTable.data(), pcm, pcmBytes, out);
}

int32_t DecodeALawBlock(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) {
    return DecodeBlock(kALawDecodeTable.data(), payload, payloadBytes, pcm, pcmCapacity);
}

int32_t DecodeMuLawBlock(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) {
    return DecodeBlock(kMuLawDecodeTable.data(), payload, payloadBytes, pcm, pcmCapacity);
}

// Must keep the same length rule as EncodeBlock: 320 bytes give 160, 330 give 0.
int32_t G711PayloadBytes(int32_t pcmBytes) {
    return pcmBytes > 0 && pcmBytes % kG711BlockBytes == 0 ? pcmBytes / 2 : 0;
}
