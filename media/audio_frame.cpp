/*
 * Holds a stretch of audio either as 16-bit samples, with one slot per sample rate, or as silence
 * described only by a rate and a length. Setting samples fills the slot of their own rate and
 * notes the length the others would have; a read at another rate converts once and keeps the
 * result. CAudioPacketPCM joins the two forms, and its readers ask for silence first, then for
 * samples. The pointers handed out refer to storage that the frame or a scratch arena owns, so
 * callers must not free them.
 */
#include "media/audio_frame.h"

#include <cstring>

#include "media/codec_table.h"
#include "runtime/thread_arena.h"

namespace {

bool ValidRate(int32_t code) {
    return code >= 0 && code < kRateCount;
}

// Every slot of a frame is sized from the fill length; refusing long fills here keeps each
// converted size inside kMaxFrameBytes.
bool FitsEverySlot(int32_t byteCount, int32_t rateCode) {
    return byteCount > 0 && ConvertSampleCount(byteCount, rateCode, kRate48K) <= kMaxFrameBytes;
}

}  // namespace

// ---- CAudioVoiceData ----

CAudioVoiceData::~CAudioVoiceData() {
    Clear();
}

// The slot's byte length must be set before the call. The size is rounded up to whole samples: 321
// bytes become 322, while 320 stay 320.
int16_t* CAudioVoiceData::Allocate() {
    if (data) FreeStringBuffer(data);
    const std::size_t size = (static_cast<std::size_t>(bytes) + 1) & ~std::size_t{1};
    data = static_cast<int16_t*>(AllocStringBuffer(this, size));
    std::memset(data, 0, size);
    read = data;
    return data;
}

void CAudioVoiceData::Clear() {
    if (data) FreeStringBuffer(data);
    data = nullptr;
    read = nullptr;
    bytes = 0;
    rate = -1;
}

// ---- CAudioVoicePCM ----

CAudioVoicePCM::~CAudioVoicePCM() = default;

// On bad input the frame is emptied instead of keeping its former audio, so a false return means
// there is nothing to read.
bool CAudioVoicePCM::SetPcm(const int16_t* pcm, int32_t byteCount, int32_t rateCode) {
    byteCount &= ~1;  // whole samples only
    if (!pcm || !ValidRate(rateCode) || !FitsEverySlot(byteCount, rateCode)) {
        Reset();
        return false;
    }
    // The samples may be this frame's own, read back from one of its slots: the old buffers
    // are released only once they have been copied.
    int16_t* old[kRateCount];
    // Each slot gets its length for the new audio but loses its data; the null data pointer later
    // tells GetPcmAtRate that a conversion is due.
    for (int32_t c = 0; c < kRateCount; ++c) {
        old[c] = slots_[c].data;
        slots_[c].data = nullptr;
        slots_[c].read = nullptr;
        slots_[c].rate = c;
        slots_[c].bytes = ConvertSampleCount(byteCount, rateCode, c);
    }
    // Allocate uses the length the loop has just stored, so this must come after it.
    std::memcpy(slots_[rateCode].Allocate(), pcm, static_cast<std::size_t>(byteCount));
    currentRate_ = rateCode;
    for (int16_t* buffer : old)
        if (buffer) FreeStringBuffer(buffer);
    return true;
}

bool CAudioVoicePCM::SetPcmForCodec(int32_t codecIndex, const int16_t* pcm, int32_t byteCount) {
    // An unknown codec gives a negative rate, which SetPcm refuses, emptying the frame.
    return SetPcm(pcm, byteCount, CodecRateIndex(codecIndex));
}

bool CAudioVoicePCM::SetPcm8k(const int16_t* pcm, int32_t byteCount) {
    return SetPcm(pcm, byteCount, kRate8K);
}

bool CAudioVoicePCM::SetSamples(int32_t rateCode, const int16_t* pcm, int32_t sampleCount) {
    // The range is tested before the count is doubled, so the multiplication below cannot
    // overflow.
    if (sampleCount <= 0 || sampleCount > kMaxFrameBytes / 2) {
        Reset();
        return false;
    }
    return SetPcm(pcm, sampleCount * 2, rateCode);
}

void CAudioVoicePCM::CopyFrom(const CAudioVoicePCM& other) {
    if (&other == this) return;
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    if (other.GetPcm(&pcm, &bytes)) {
        // Only the samples at the source's current rate are copied; other rates are converted
        // again when this frame is asked for them.
        SetPcm(pcm, bytes, other.currentRate_);
    } else {
        Reset();
    }
}

bool CAudioVoicePCM::CopyFromPacket(CAudioPacketPCM& packet) {
    const int16_t* pcm = nullptr;
    int32_t bytes = 0, rate = -1;
    if (static_cast<CAudioVoicePCM*>(&packet) == this) return !IsEmpty();
    // A silent packet hands out real zero samples here, so this frame ends up holding them as
    // ordinary audio.
    if (!packet.GetPcmNative(&pcm, &bytes, &rate)) {
        Reset();
        return false;
    }
    return SetPcm(pcm, bytes, rate);
}

bool CAudioVoicePCM::GetPcm(const int16_t** pcm, int32_t* byteCount) const {
    // An empty frame leaves the caller's outputs untouched, so they must not be used after a false
    // return.
    if (IsEmpty()) return false;
    *pcm = slots_[currentRate_].read;
    *byteCount = slots_[currentRate_].bytes;
    return true;
}

bool CAudioVoicePCM::GetSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode) const {
    if (IsEmpty()) return false;
    *pcm = slots_[currentRate_].read;
    *sampleCount = slots_[currentRate_].bytes / 2;
    *rateCode = currentRate_;
    return true;
}

bool CAudioVoicePCM::GetPcmAtRate(KezWebRTC::CKezConvertCOMM* converter, int32_t rateCode,
                                  const int16_t** pcm, int32_t* byteCount) {
    if (IsEmpty() || !ValidRate(rateCode)) return false;
    CAudioVoiceData& slot = slots_[rateCode];
    // The current rate's slot is always filled, so reading at that rate needs no converter. Other
    // rates are converted from that slot and not from one another, so losses do not add up.
    if (!slot.data) {
        if (!converter || slot.bytes <= 0) return false;
        const CAudioVoiceData& source = slots_[currentRate_];
        // The slot is allocated zero-filled, so a converter that delivers less leaves silence.
        converter->ConvertRate(currentRate_, rateCode, source.read, source.bytes, slot.Allocate());
    }
    *pcm = slot.read;
    *byteCount = slot.bytes;
    return true;
}

bool CAudioVoicePCM::HasSamplesAt(int32_t rateCode) const {
    // Tells whether the samples are already there, set or converted; it starts no conversion
    // itself.
    return !IsEmpty() && ValidRate(rateCode) && slots_[rateCode].data != nullptr;
}

int32_t CAudioVoicePCM::DurationMs() const {
    return IsEmpty() ? 0 : PcmMsForBytes(slots_[currentRate_].bytes, currentRate_);
}

int32_t CAudioVoicePCM::ByteCount() const {
    return IsEmpty() ? 0 : slots_[currentRate_].bytes;
}

bool CAudioVoicePCM::IsEmpty() const {
    return currentRate_ < 0 || slots_[currentRate_].bytes == 0;
}

void CAudioVoicePCM::Reset() {
    currentRate_ = -1;
    for (CAudioVoiceData& slot : slots_) slot.Clear();
}

// ---- CAudioQuietPCM ----

CAudioQuietPCM::~CAudioQuietPCM() = default;

void CAudioQuietPCM::SetSilenceMs(int32_t ms) {
    silenceRate_ = kRate8K;
    // At 48 kHz, 16-bit mono takes 48 samples or 96 bytes per millisecond, so the division gives
    // the longest silence whose 48 kHz form fits kMaxFrameBytes. A length out of range leaves the
    // 8 kHz rate with zero bytes.
    silenceBytes_ = ms > 0 && ms <= kMaxFrameBytes / 96 ? PcmBytesForMs(ms, kRate8K) : 0;
}

bool CAudioQuietPCM::SetSilenceForCodec(int32_t codecIndex, int32_t ms) {
    const int32_t rate = CodecRateIndex(codecIndex);
    // The same limit as in SetSilenceMs, but here a bad value clears the silence altogether.
    if (rate < 0 || ms <= 0 || ms > kMaxFrameBytes / 96) {
        ClearSilence();
        return false;
    }
    silenceRate_ = rate;
    silenceBytes_ = PcmBytesForMs(ms, rate);
    return true;
}

bool CAudioQuietPCM::SetSilenceBytes(int32_t codecIndex, int32_t byteCount) {
    const int32_t rate = CodecRateIndex(codecIndex);
    byteCount &= ~1;
    // The length is given in bytes at the codec's rate, so it is tested by its 48 kHz size and not
    // against a number of milliseconds.
    if (rate < 0 || !FitsEverySlot(byteCount, rate)) {
        ClearSilence();
        return false;
    }
    silenceRate_ = rate;
    silenceBytes_ = byteCount;
    return true;
}

void CAudioQuietPCM::ClearSilence() {
    silenceRate_ = -1;
    silenceBytes_ = 0;
}

int32_t CAudioQuietPCM::DurationMs() const {
    return IsSilence() ? PcmMsForBytes(silenceBytes_, silenceRate_) : 0;
}

void CAudioQuietPCM::CopyFrom(const CAudioQuietPCM& other) {
    silenceRate_ = other.silenceRate_;
    silenceBytes_ = other.silenceBytes_;
}

bool CAudioQuietPCM::GetSilenceAtRate(int32_t rateCode, const int16_t** pcm, int32_t* byteCount) {
    if (!ValidRate(rateCode)) return false;
    // Without silence set the length is zero, yet the call still succeeds; only an invalid rate
    // makes it fail.
    const int32_t bytes = IsSilence() ? ConvertSampleCount(silenceBytes_, silenceRate_, rateCode) & ~1 : 0;
    if (void* arena = CAudioScratch::ArenaAlloc(static_cast<std::size_t>(bytes))) {
        std::memset(arena, 0, static_cast<std::size_t>(bytes));
        *pcm = static_cast<const int16_t*>(arena);
    } else {
        // Used when the arena gives no memory. The buffer is kept and replaced only by a longer
        // one, so a pointer from an earlier call dies when a later call needs more.
        if (!heapZeros_ || heapZerosBytes_ < bytes) {
            // make_unique zeroes the array, and callers get it as const, so it can be reused
            // without clearing. The extra sample keeps the array non-empty for a zero length.
            heapZeros_ = std::make_unique<int16_t[]>(static_cast<std::size_t>(bytes) / 2 + 1);
            heapZerosBytes_ = bytes;
        }
        *pcm = heapZeros_.get();
    }
    *byteCount = bytes;
    return true;
}

bool CAudioQuietPCM::GetSilence(const int16_t** pcm, int32_t* byteCount) {
    // With no silence set this falls back to 8 kHz, a valid rate, and so yields zero bytes rather
    // than a failure.
    return GetSilenceAtRate(IsSilence() ? silenceRate_ : kRate8K, pcm, byteCount);
}

bool CAudioQuietPCM::GetSilence8k(const int16_t** pcm, int32_t* byteCount) {
    return GetSilenceAtRate(kRate8K, pcm, byteCount);
}

bool CAudioQuietPCM::GetSilenceForCodec(int32_t codecIndex, const int16_t** pcm, int32_t* byteCount) {
    return GetSilenceAtRate(CodecRateIndex(codecIndex), pcm, byteCount);
}

bool CAudioQuietPCM::GetSilenceSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode) {
    int32_t bytes = 0;
    if (!GetSilence(pcm, &bytes)) return false;
    *sampleCount = bytes / 2;
    *rateCode = IsSilence() ? silenceRate_ : kRate8K;
    return true;
}

// ---- CAudioPacketPCM ----

CAudioPacketPCM::CAudioPacketPCM(const CAudioPacketPCM& other) : converter_(other.converter_) {
    // The new packet uses the same converter object as the source; only the audio is duplicated.
    CopyFrom(other);
}

CAudioPacketPCM::CAudioPacketPCM(const CAudioPacketPCM& other, KezWebRTC::CKezConvertCOMM* converter)
    : converter_(converter) {
    CopyFrom(other);
}

CAudioPacketPCM& CAudioPacketPCM::operator=(const CAudioPacketPCM& other) {
    // Assignment takes the audio but keeps this packet's own converter.
    CopyFrom(other);
    return *this;
}

CAudioPacketPCM::~CAudioPacketPCM() = default;

void CAudioPacketPCM::CopyFrom(const CAudioPacketPCM& other) {
    if (&other == this) return;
    // Both forms are copied, so whatever silence or samples this packet held before is replaced.
    CAudioVoicePCM::CopyFrom(other);
    CAudioQuietPCM::CopyFrom(other);
}

bool CAudioPacketPCM::GetPcmForCodec(int32_t codecIndex, const int16_t** pcm, int32_t* byteCount) {
    // An unknown codec has a negative rate, which both the silent and the sampled path refuse.
    return GetPcmAtRate(CodecRateIndex(codecIndex), pcm, byteCount);
}

bool CAudioPacketPCM::GetPcmAtRate(int32_t rateCode, const int16_t** pcm, int32_t* byteCount) {
    // Silence is made directly at the wanted rate, so it needs no converter.
    if (IsSilence()) return GetSilenceAtRate(rateCode, pcm, byteCount);
    return CAudioVoicePCM::GetPcmAtRate(converter_, rateCode, pcm, byteCount);
}

bool CAudioPacketPCM::GetPcmNative(const int16_t** pcm, int32_t* byteCount, int32_t* rateCode) {
    if (IsSilence()) {
        *rateCode = SilenceRate();
        return GetSilence(pcm, byteCount);
    }
    int32_t samples = 0;
    if (!GetSamples(pcm, &samples, rateCode)) return false;
    *byteCount = samples * 2;
    return true;
}

bool CAudioPacketPCM::GetPcmSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode) {
    if (IsSilence()) return GetSilenceSamples(pcm, sampleCount, rateCode);
    return GetSamples(pcm, sampleCount, rateCode);
}

bool CAudioPacketPCM::GetPcmRaw(const int16_t** pcm, int32_t* byteCount) {
    int32_t rate = -1;
    return GetPcmNative(pcm, byteCount, &rate);
}

int32_t CAudioPacketPCM::DurationMs() const {
    return IsSilence() ? CAudioQuietPCM::DurationMs() : CAudioVoicePCM::DurationMs();
}

int32_t CAudioPacketPCM::ByteCount() const {
    return IsSilence() ? SilenceBytes() : CAudioVoicePCM::ByteCount();
}

bool CAudioPacketPCM::IsEmpty() const {
    // Silence counts as content although no samples are stored for it.
    return IsSilence() ? false : CAudioVoicePCM::IsEmpty();
}

int32_t CAudioPacketPCM::BytesForCodecMs(int32_t codecIndex, int32_t ms) {
    // For a codec at 8 kHz, 20 ms is 160 samples, or 320 bytes.
    return PcmBytesForMs(ms, CodecRateIndex(codecIndex));
}
