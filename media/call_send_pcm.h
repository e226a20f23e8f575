#pragma once
// The queue of PCM that the host sends into a call: 8000 Hz blocks, paced out one packet
// duration of the send codec at a time from the call's 10 ms steps, so the host's audio
// leaves at real time.

#include <cstdint>
#include <vector>

#include "media/audio_frame.h"
#include "runtime/ring_buffer.h"

// Paces a source to one packet per packet duration from 10 ms steps. Time that passed
// with nothing to send is not made up in a burst later: after a pause the next packet
// leaves at once, then one per packet duration again.
class CPacerPCM {
  public:
    static constexpr int32_t kStepMs = 10;
    // One 10 ms step; true when a packet of `packetMs` may leave now (then call Sent()).
    bool Step(int32_t packetMs);
    void Sent(int32_t packetMs) { creditMs_ -= packetMs; }
    void Reset() { creditMs_ = 0; }

  private:
    int32_t creditMs_ = 0;
};

class CCallSendAudioPCM {
  public:
    // Silence an empty block queues after dropping what was queued.
    static constexpr int32_t kResetSilenceMs = 1500;

    CCallSendAudioPCM();
    virtual ~CCallSendAudioPCM();
    CCallSendAudioPCM(const CCallSendAudioPCM&) = delete;
    CCallSendAudioPCM& operator=(const CCallSendAudioPCM&) = delete;

    // The codec the queue's packets are cut for (-1: nothing is sent, and new blocks are
    // dropped); what is queued stays.
    void SetSendCodecPCM(int32_t codecIndex);
    int32_t GetSendCodecPCM() const { return sendCodec_; }
    // Converts the queue's 8000 Hz audio to the send codec's rate, keeping its history
    // from packet to packet.
    void SetConverterPCM(KezWebRTC::CKezConvertCOMM* converter) { converter_ = converter; }

    // A block of 16-bit mono PCM at 8000 Hz (an odd last byte is ignored). An empty block
    // drops what was queued and queues 1500 ms of silence. False when the block was
    // dropped (no send codec).
    bool QueueBlockPCM(const uint8_t* pcm, int32_t bytes);
    void ClearPCM();
    int32_t GetQueuedBytesPCM() const { return queue_.GetCount(); }

    // One 10 ms step: a packet duration leaves once a packet's worth of steps has passed
    // since the last one, when that much is queued.
    void StepPCM();

  protected:
    // One packet duration of the queue's audio, to be sent as an encoded packet.
    virtual void OnSendFramePCM(CAudioPacketPCM& frame) = 0;

  private:
    CSysRingBuffer queue_;
    int32_t sendCodec_ = -1;
    CPacerPCM pacer_;
    KezWebRTC::CKezConvertCOMM* converter_ = nullptr;
    std::vector<int16_t> scratch_;
};
