// PCM frames: 16-bit mono audio at one of the five rate codes that converts itself to another
// rate on demand (once per rate) and can stand for silence without holding samples.
#pragma once

#include <cstdint>
#include <memory>

#include "media/audio_scratch.h"
#include "media/rate_converter.h"

// Longest stretch one frame or silence may describe (60 s at 48 kHz); longer requests are
// refused so that no slot size can overflow when converted to another rate.
inline constexpr int32_t kMaxFrameBytes = 60 * 96000;

// One rate slot of a voice frame. The buffer comes from AllocStringBuffer with the slot as
// owner: a frame on a dispatcher thread's stack takes the thread's arena, any other the heap.
class CAudioVoiceData {
  public:
    CAudioVoiceData() = default;
    virtual ~CAudioVoiceData();
    CAudioVoiceData(const CAudioVoiceData&) = delete;
    CAudioVoiceData& operator=(const CAudioVoiceData&) = delete;

    // Gives the slot a buffer of its byte count (rounded up to whole samples, zero-filled).
    int16_t* Allocate();
    // Frees the buffer and sets byte count 0 and rate -1; the tag stays.
    void Clear();

    int16_t* data = nullptr;
    const int16_t* read = nullptr;  // equal to data
    int32_t bytes = 0;
    int32_t rate = -1;
    uint32_t tag = 0;
};

class CAudioPacketPCM;

class CAudioVoicePCM {
  public:
    CAudioVoicePCM() = default;
    virtual ~CAudioVoicePCM();
    CAudioVoicePCM(const CAudioVoicePCM&) = delete;
    CAudioVoicePCM& operator=(const CAudioVoicePCM&) = delete;

    // Empties the frame, sizes every slot for the same duration and copies the samples into
    // the slot of rateCode. False (frame left empty) for a bad rate code or length.
    bool SetPcm(const int16_t* pcm, int32_t byteCount, int32_t rateCode);
    bool SetPcmForCodec(int32_t codecIndex, const int16_t* pcm, int32_t byteCount);
    bool SetPcm8k(const int16_t* pcm, int32_t byteCount);
    bool SetSamples(int32_t rateCode, const int16_t* pcm, int32_t sampleCount);
    // Takes the other's samples at its current rate; its converted slots are not copied.
    void CopyFrom(const CAudioVoicePCM& other);
    // The packet's samples at its native rate, zeros when it is silence.
    bool CopyFromPacket(CAudioPacketPCM& packet);
    void SetTag(uint32_t tag) { slots_[0].tag = tag; }
    uint32_t Tag() const { return slots_[0].tag; }

    bool GetPcm(const int16_t** pcm, int32_t* byteCount) const;
    bool GetSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode) const;
    // Converts once per rate through the owner's matrix and keeps the result in the slot.
    bool GetPcmAtRate(KezWebRTC::CKezConvertCOMM* converter, int32_t rateCode, const int16_t** pcm,
                      int32_t* byteCount);
    bool HasSamplesAt(int32_t rateCode) const;

    int32_t DurationMs() const;
    int32_t ByteCount() const;
    bool IsEmpty() const;
    int32_t CurrentRate() const { return currentRate_; }
    void Reset();

  private:
    int32_t currentRate_ = -1;
    CAudioVoiceData slots_[5];
};

// A silent stretch: a rate code and a length, never samples. Zeros are made on request.
class CAudioQuietPCM {
  public:
    CAudioQuietPCM() = default;
    virtual ~CAudioQuietPCM();
    CAudioQuietPCM(const CAudioQuietPCM&) = delete;
    CAudioQuietPCM& operator=(const CAudioQuietPCM&) = delete;

    void SetSilenceMs(int32_t ms);
    bool SetSilenceForCodec(int32_t codecIndex, int32_t ms);
    bool SetSilenceBytes(int32_t codecIndex, int32_t byteCount);
    void ClearSilence();
    bool IsSilence() const { return silenceBytes_ != 0; }
    int32_t DurationMs() const;
    int32_t SilenceBytes() const { return silenceBytes_; }
    int32_t SilenceRate() const { return silenceRate_; }
    void CopyFrom(const CAudioQuietPCM& other);

    // Each gives a fresh zero-filled buffer of the length at the asked rate.
    bool GetSilence(const int16_t** pcm, int32_t* byteCount);
    bool GetSilence8k(const int16_t** pcm, int32_t* byteCount);
    bool GetSilenceForCodec(int32_t codecIndex, const int16_t** pcm, int32_t* byteCount);
    bool GetSilenceAtRate(int32_t rateCode, const int16_t** pcm, int32_t* byteCount);
    bool GetSilenceSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode);

  private:
    int32_t silenceRate_ = -1;
    int32_t silenceBytes_ = 0;
    // Off a dispatcher thread there is no arena: one zero buffer, grown as needed, serves
    // every request, so a long-lived silence frame does not grow with each read.
    std::unique_ptr<int16_t[]> heapZeros_;
    int32_t heapZerosBytes_ = 0;
};

// A voice part and a silence part; when the silence part has a length the packet is that
// silence and the voice part is ignored.
class CAudioPacketPCM : public CAudioVoicePCM, public CAudioQuietPCM {
  public:
    CAudioPacketPCM() = default;
    explicit CAudioPacketPCM(KezWebRTC::CKezConvertCOMM* converter) : converter_(converter) {}
    CAudioPacketPCM(const CAudioPacketPCM& other);
    CAudioPacketPCM(const CAudioPacketPCM& other, KezWebRTC::CKezConvertCOMM* converter);
    CAudioPacketPCM& operator=(const CAudioPacketPCM& other);
    ~CAudioPacketPCM() override;

    void CopyFrom(const CAudioPacketPCM& other);
    void SetSilence10ms() { SetSilenceMs(10); }

    bool GetPcmForCodec(int32_t codecIndex, const int16_t** pcm, int32_t* byteCount);
    bool GetPcmAtRate(int32_t rateCode, const int16_t** pcm, int32_t* byteCount);
    bool GetPcm8k(const int16_t** pcm, int32_t* byteCount) { return GetPcmAtRate(0, pcm, byteCount); }
    bool GetPcmNative(const int16_t** pcm, int32_t* byteCount, int32_t* rateCode);
    bool GetPcmSamples(const int16_t** pcm, int32_t* sampleCount, int32_t* rateCode);
    bool GetPcmRaw(const int16_t** pcm, int32_t* byteCount);

    int32_t DurationMs() const;
    int32_t ByteCount() const;
    bool IsEmpty() const;
    static int32_t BytesForCodecMs(int32_t codecIndex, int32_t ms);

    KezWebRTC::CKezConvertCOMM* Converter() const { return converter_; }
    void SetConverter(KezWebRTC::CKezConvertCOMM* converter) { converter_ = converter; }

  private:
    KezWebRTC::CKezConvertCOMM* converter_ = nullptr;
};

// A writable result frame (mixer, decoder and playback output).
class CAudioPacketMutablePCM : public CAudioPacketPCM {
  public:
    using CAudioPacketPCM::CAudioPacketPCM;
};

// Silence without a converter, 10 ms at 8000 Hz until set otherwise.
class CAudioSilencePCM : public CAudioPacketPCM {
  public:
    CAudioSilencePCM() { SetSilenceMs(10); }
    void SetSilenceMs(int32_t ms) { CAudioQuietPCM::SetSilenceMs(ms); }
    bool SetSilenceForCodec(int32_t codecIndex, int32_t ms) {
        return CAudioQuietPCM::SetSilenceForCodec(codecIndex, ms);
    }
    bool SetSilenceBytesForCodec(int32_t codecIndex, int32_t byteCount) {
        return CAudioQuietPCM::SetSilenceBytes(codecIndex, byteCount);
    }
};

// The WebRTC side's transcoder uses the same frames: fill, conversion on demand and silence
// follow one set of rules, and the buffers come from whichever runtime copy the calling
// thread belongs to.
namespace KezWebRTC {
using CAudioVoiceData = ::CAudioVoiceData;
using CAudioVoicePCM = ::CAudioVoicePCM;
using CAudioQuietPCM = ::CAudioQuietPCM;
using CAudioPacketMutablePCM = ::CAudioPacketMutablePCM;
}  // namespace KezWebRTC
