#pragma once
// DTMF digits detected in the audio a caller sends. The decoded 10 ms frames pass
// through a 40 ms delay line; each full 40 ms block is searched for the eight DTMF
// frequencies (Goertzel), a digit counts when two blocks in a row carry it, and the
// frames of a block that carried a tone leave the delay line as silence, so the
// recording does not hold the tones.

#include <cstdint>

#include "media/audio_comm.h"
#include "media/rate_converter.h"

class CDetectInBandDTMF final : public CInBandDetectorRTP {
  public:
    static constexpr int32_t kSlotSamples = 80;  // 10 ms at 8000 Hz
    static constexpr int32_t kSlots = 4;
    static constexpr int32_t kBlockSamples = kSlotSamples * kSlots;
    // Samples of each block the frequencies are measured over.
    static constexpr int32_t kGoertzelSamples = 205;
    // Power at or above which a frequency counts as present.
    static constexpr double kPowerThreshold = 1e11;
    // A digit seen again within this many frames of the last one is the same key press.
    static constexpr int32_t kRepeatFrames = 11;

    CDetectInBandDTMF();

    bool Step(CAudioPacketPCM* frame, CAudioPacketPCM& delayed, int32_t& digit) override;
    void Reset() override;

    // The event code a 320-sample block at 8000 Hz carries, or -1 (also for A-D).
    static int32_t AnalyseBlock(const int16_t* block);

  private:
    enum : uint8_t { kSlotTone = 1, kSlotOutput = 2, kSlotClean = 3 };

    int16_t line_[kBlockSamples] = {};
    int32_t writeSlot_ = 0;
    int32_t readSlot_ = 0;
    int32_t previous_ = -1;
    uint8_t states_[kSlots] = {};
    int32_t framesSinceCandidate_ = 0;
    // The input's rate to 8000 Hz, and the delay line's 8000 Hz to what consumers ask.
    KezWebRTC::CKezConvertCOMM inConverter_;
    KezWebRTC::CKezConvertCOMM outConverter_;
};
