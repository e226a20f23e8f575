/*
 * Decides which of a call's audio sources may send, using two countdowns that a send by one source
 * refills for the others. Queue, pipe and event packets refill both, wave frames refill only the
 * keep-alive's. Blocked calls use the countdowns up, so they measure attempts, not time.
 */
#include "media/audio_network.h"

#include "media/codec_table.h"

CAudioNetwork::~CAudioNetwork() {
    CloseSocket();
}

void CAudioNetwork::ApplyRemoteMediaRTP(uint32_t ipv4, int32_t port, int32_t sendCodec,
                                        int32_t sendPayloadType, int32_t telephoneEventType) {
    GetCodecSet().ResetAll();
    SetSendCodecRTP(sendCodec, sendPayloadType);
    SetTelephoneEventRTP(telephoneEventType);
    SetRemoteAddressRTP(ipv4, port);
    // Enabled last, once codec, payload types and destination are in place.
    SetEnabledRTP(true);
}

void CAudioNetwork::StopMediaRTP() {
    SetEnabledRTP(false);
    SetSendCodecRTP(-1, -1);
    GetCodecSet().ResetAll();
}

void CAudioNetwork::ResetSendStateRTP(bool keepMarkerCount) {
    if (!keepMarkerCount) SetMarkerCountRTP(8);
    ResetInactivityRTP();
    GetCodecSet().ResetAll();
    ResetReceiveSideRTP();
}

bool CAudioNetwork::SendSourcePacketRTP(CPacketRTP& record, bool toRecorder) {
    // Refilled before the build, so even a failed send holds the others off.
    HoldOthersOff();
    if (!BuildAndSendRTP(record)) return false;
    if (toRecorder) OnPacketSentRTP(record);
    return true;
}

bool CAudioNetwork::SendWaveFrameRTP(CPacketRTP& record) {
    // After another source's send, 20 wave frames are dropped and the 21st goes out.
    if (waveHoldOff_ >= 1) {
        --waveHoldOff_;
        return false;
    }
    keepAliveHoldOff_ = kHoldOffSends;
    if (!BuildAndSendRTP(record)) return false;
    OnPacketSentRTP(record);
    return true;
}

bool CAudioNetwork::SendKeepAliveRTP(uint32_t ms) {
    const int32_t codec = GetSendCodecRTP();
    if (!IsEnabledRTP() || codec < 0) return false;
    const int32_t packetMs = CodecPacketMs(codec);
    // Off-boundary calls leave the hold-off untouched: with 20 ms packets, 40 passes and 50
    // returns here.
    if (packetMs <= 0 || ms % static_cast<uint32_t>(packetMs) != 0) return false;
    if (keepAliveHoldOff_ > 0) {
        --keepAliveHoldOff_;
        return false;
    }
    waveHoldOff_ = 0;
    CAudioPacketPCM silence;
    if (!silence.SetSilenceForCodec(codec, packetMs)) return false;
    CPacketRTP record;
    record.mode = BuildModeRTP::KeepAlive;
    record.pcm = &silence;
    return BuildAndSendRTP(record);
}

bool CAudioNetwork::SendEventEntryRTP(const CEventEntryRTP& entry) {
    if (!IsEnabledRTP()) return false;
    HoldOthersOff();
    return SendEventPacketRTP(entry);
}

void CAudioNetwork::OnPacketAcceptedRTP(CPacketRTP& packet) {
    if (forwarding_) OnPacketToPipeRTP(packet);
}
