/*
 * Holds the host's 8000 Hz PCM in a ring and releases it one packet at a time. QueueBlockPCM fills
 * the ring; StepPCM asks the pacer whether a packet is due, then drains one into OnSendFramePCM.
 * Both depend on the send codec, which sets the packet length.
 */
#include "media/call_send_pcm.h"

#include <algorithm>
#include <vector>

#include "media/codec_table.h"

bool CPacerPCM::Step(int32_t packetMs) {
    creditMs_ = std::min(creditMs_ + kStepMs, packetMs);
    return packetMs > 0 && creditMs_ >= packetMs;
}

CCallSendAudioPCM::CCallSendAudioPCM() {
    queue_.Resize(320);
    queue_.SetGrowStep(320);
}

CCallSendAudioPCM::~CCallSendAudioPCM() = default;

void CCallSendAudioPCM::SetSendCodecPCM(int32_t codecIndex) {
    sendCodec_ = CodecPacketMs(codecIndex) > 0 ? codecIndex : -1;
}

bool CCallSendAudioPCM::QueueBlockPCM(const uint8_t* pcm, int32_t bytes) {
    if (!pcm || bytes <= 0) {
        // This branch runs before the codec check, so the silence (24000 bytes) is queued even
        // with no send codec.
        ClearPCM();
        const std::vector<uint8_t> silence(static_cast<std::size_t>(PcmBytesForMs(kResetSilenceMs, kRate8K)));
        return queue_.Write(silence.data(), static_cast<int32_t>(silence.size()));
    }
    if (sendCodec_ < 0) return false;
    return queue_.Write(pcm, bytes & ~1);
}

void CCallSendAudioPCM::ClearPCM() {
    queue_.Reset();
    pacer_.Reset();
}

void CCallSendAudioPCM::StepPCM() {
    if (sendCodec_ < 0) return;
    const int32_t packetMs = CodecPacketMs(sendCodec_);
    if (!pacer_.Step(packetMs)) return;
    const int32_t bytes = PcmBytesForMs(packetMs, kRate8K);
    // Leaving before Sent() keeps the credit, so a late block goes out on the first step that
    // finds 320 bytes for a 20 ms packet.
    if (queue_.GetCount() < bytes) return;
    scratch_.resize(static_cast<std::size_t>(bytes / 2));
    queue_.Read(scratch_.data(), bytes);
    pacer_.Sent(packetMs);
    CAudioPacketPCM frame(converter_);
    if (!frame.SetPcm8k(scratch_.data(), bytes)) return;
    OnSendFramePCM(frame);
}
