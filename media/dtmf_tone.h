#pragma once
// DTMF digits sent as audible dual tones in a call's audio: 120 ms of the digit's two
// frequencies at 8000 Hz per digit, sent one packet duration of the send codec per
// packet duration from the call's 10 ms steps, so the tone goes out at real time as one
// stream with the call's other audio.

#include <cstdint>
#include <vector>

#include "media/audio_frame.h"
#include "media/call_send_pcm.h"
#include "runtime/ring_buffer.h"

class CGenInBandDTMF {
  public:
    // Samples of one digit's tone at 8000 Hz (120 ms).
    static constexpr int32_t kToneSamples = 960;
    // Most tone audio queued: digits beyond it are not sent.
    static constexpr int32_t kRingBytes = 128000;

    CGenInBandDTMF();
    virtual ~CGenInBandDTMF();
    CGenInBandDTMF(const CGenInBandDTMF&) = delete;
    CGenInBandDTMF& operator=(const CGenInBandDTMF&) = delete;

    // The codec the tone is cut for; -1 empties what was queued and sends nothing.
    void SetSendCodecDTMF(int32_t codecIndex);
    int32_t GetSendCodecDTMF() const { return sendCodec_; }
    // Converts the tone's 8000 Hz audio to the send codec's rate.
    void SetConverterDTMF(KezWebRTC::CKezConvertCOMM* converter) { converter_ = converter; }

    // Queues the tone of event 0-11 (digits, star, hash). False, nothing queued, without
    // a send codec, for events without tones (A-D, flash) and when the queue is full.
    bool QueueToneDTMF(int32_t event);
    bool IsTonePendingDTMF() const { return !ring_.IsEmpty(); }
    void ClearToneDTMF();
    // One 10 ms step: one packet duration of tone leaves once a packet duration has
    // passed since the last (at once after a pause); the end is padded with silence.
    void StepToneDTMF();

    // The tone of an event, `kToneSamples` samples (false for an event without tones).
    static bool MakeToneDTMF(int32_t event, int16_t* out);
    // The two frequencies of an event, false for one without tones.
    static bool ToneFrequenciesDTMF(int32_t event, int32_t& lowHz, int32_t& highHz);

  protected:
    // One packet duration of tone at 8000 Hz, to be sent as an encoded packet.
    virtual void OnSendToneFrame(CAudioPacketPCM& frame) = 0;

  private:
    int32_t sendCodec_ = -1;
    CSysRingBuffer ring_;
    CPacerPCM pacer_;
    KezWebRTC::CKezConvertCOMM* converter_ = nullptr;
    std::vector<int16_t> scratch_;
};
