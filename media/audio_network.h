#pragma once
// The top of a call's media socket, the base the call object builds on: remote media,
// the hold-offs that keep the call's sources from interleaving on the wire, and the
// send entry of each source.

#include <cstdint>

#include "media/audio_comm.h"

class CAudioNetwork : public CAudioCOMM {
  public:
    // Send attempts a wave frame or keep-alive silence waits after another source sent.
    static constexpr int32_t kHoldOffSends = 20;

    CAudioNetwork() = default;
    ~CAudioNetwork() override;

    // Remote media for the network: the destination (IPv4 in network order; 0.0.0.0 or
    // port 0: none), the send codec and payload type, the telephone-event payload type;
    // the codec set starts over and received media is accepted from now on.
    void ApplyRemoteMediaRTP(uint32_t ipv4, int32_t port, int32_t sendCodec, int32_t sendPayloadType,
                             int32_t telephoneEventType);
    // Received media is dropped and nothing is sent until remote media comes again.
    void StopMediaRTP();
    // The send state after an attach, a link or a detach: the next 8 packets marked
    // (kept as it is on detach), inactivity count, codec history, receive side.
    void ResetSendStateRTP(bool keepMarkerCount);

    // A packet of the PCM queue, the pipe or a tone: wave frames and keep-alive silence
    // hold off; `toRecorder` hands what was sent to the recorder hook.
    bool SendSourcePacketRTP(CPacketRTP& record, bool toRecorder);
    // A wave frame: dropped while another source holds it off (the wave goes on all the
    // same), else sent and handed to the recorder hook.
    bool SendWaveFrameRTP(CPacketRTP& record);
    // One packet duration of keep-alive silence, when the socket is enabled, a send codec
    // is set, `ms` (the tick list's clock) falls on a packet boundary and nothing else
    // holds it off.
    bool SendKeepAliveRTP(uint32_t ms);
    // One RFC 2833 packet, while the socket is enabled; it holds the others off.
    bool SendEventEntryRTP(const CEventEntryRTP& entry);

    // Cleared while a wave plays over the caller: received packets then skip the pipe.
    void SetForwardingRTP(bool on) { forwarding_ = on; }
    bool IsForwardingRTP() const { return forwarding_; }
    int32_t GetWaveHoldOffRTP() const { return waveHoldOff_; }
    int32_t GetKeepAliveHoldOffRTP() const { return keepAliveHoldOff_; }

  protected:
    void OnPacketAcceptedRTP(CPacketRTP& packet) final;
    // An accepted audio packet of the peer on its way to the AI peer's pipe.
    virtual void OnPacketToPipeRTP(CPacketRTP& packet) = 0;
    // A sent packet with its audio, for the recorder.
    virtual void OnPacketSentRTP(CPacketRTP& packet) = 0;

  private:
    void HoldOthersOff() { waveHoldOff_ = keepAliveHoldOff_ = kHoldOffSends; }

    bool forwarding_ = true;
    int32_t waveHoldOff_ = 0;
    int32_t keepAliveHoldOff_ = 0;
};
