#include "runtime/kez_random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "runtime/kez_string.h"
#include "runtime/secure_random.h"
#include "runtime/system_info.h"

namespace {

// One generator per user (tag), seeded on first use. The C++ engines are not safe to
// share between threads, so every draw takes the generator's lock.
template <class Tag>
class CSharedGenerator {
  public:
    static CSharedGenerator& Get() {
        static CSharedGenerator instance;  // thread-safe one-time initialisation
        return instance;
    }
    template <class Distribution>
    typename Distribution::result_type Draw(Distribution& d) {
        std::lock_guard lock(m_lock);
        return d(m_engine);
    }

  private:
    CSharedGenerator() : m_engine(std::random_device{}()) {}
    std::mutex m_lock;
    std::mt19937 m_engine;
};

struct ByteGeneratorTag {};

}  // namespace

namespace KezRuntime {

template <class Copy>
uint32_t RandomUInt31T() {
    std::uniform_int_distribution<uint32_t> d(0, 0x7FFFFFFFu);
    return CSharedGenerator<Copy>::Get().Draw(d);
}

template uint32_t RandomUInt31T<CopyGlobal>();
template uint32_t RandomUInt31T<CopyWebRTC>();

}  // namespace KezRuntime

uint32_t RandomUInt31() {
    return KezRuntime::RandomUInt31T<KezRuntime::CopyGlobal>();
}

void ShuffleUInt16(uint16_t* first, uint16_t* last) {
    if (!first || !last || last <= first) return;
    std::mt19937 engine(std::random_device{}());
    std::shuffle(first, last, engine);
}

void SeedRandom(uint32_t value) {
    std::srand(value);
}

void SeedRandomFromTicks() {
    SeedRandom(static_cast<uint32_t>(GetTickCountMs()));
}

bool MakeGuidText(char* out, std::size_t size) {
    if (!out || size < kGuidTextLength + 1) return false;
    uint8_t b[16];
    if (!SecureRandomBytes(b, sizeof b)) return false;
    // A random (version 4, RFC 4122 variant) GUID: Data3's top nibble is 4 and the
    // top two bits of Data4's first byte are 10.
    const uint32_t data1 = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    const unsigned data2 = unsigned{b[4]} << 8 | b[5];
    const unsigned data3 = ((unsigned{b[6]} << 8 | b[7]) & 0x0FFFu) | 0x4000u;
    const unsigned clock = ((unsigned{b[8]} << 8 | b[9]) & 0x3FFFu) | 0x8000u;
    unsigned long long node = 0;
    for (int i = 10; i < 16; ++i) node = node << 8 | b[i];
    std::snprintf(out, size, "%08x-%04x-%04x-%04x-%012llx", data1, data2, data3, clock, node);
    return true;
}

bool MakeGuidText(CSysStringA& out) {
    char text[kGuidTextLength + 1];
    if (!MakeGuidText(text, sizeof text)) return false;
    out.AssignText(text);
    return true;
}

namespace KezSystemWebRTC {

uint32_t RandomUInt31() {
    return KezRuntime::RandomUInt31T<KezRuntime::CopyWebRTC>();
}

uint8_t RandomByte() {
    std::uniform_int_distribution<unsigned> d(0, 255);
    return static_cast<uint8_t>(CSharedGenerator<ByteGeneratorTag>::Get().Draw(d));
}

}  // namespace KezSystemWebRTC
