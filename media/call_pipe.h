#pragma once
// The pipe between a call and its AI peer, on the call's side: every message is one RTP
// packet in clear. Messages that arrive are parsed here and handed to the call, which
// sends them on to the caller; packets of another codec than the call's are decoded
// with the pipe's own decoder set, so no coder state is shared with the caller's stream.

#include <cstdint>
#include <vector>

#include "media/audio_frame.h"
#include "media/codec_set.h"
#include "media/rtp_packet.h"
#include "net/named_pipe.h"

class CCallPipe : public KezPipeSIP::CKezClientPipeLib {
  public:
    CCallPipe();
    ~CCallPipe() override;

    // A message read from the pipe, on the call's media thread: an RTP packet whose
    // payload type maps to a codec goes to OnPipePacketRTP; anything else is dropped.
    void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord* record) final;

    // Decodes a packet from the pipe into `frame` at its codec's rate. False when the
    // payload does not decode.
    bool DecodePipePacket(const CPacketRTP& packet, CAudioPacketPCM& frame);
    // The pipe's decoders start over (a new stream from the AI peer).
    void ResetPipeDecoders() { decoders_.ResetAll(); }

  protected:
    // A packet from the AI peer on its way to the caller.
    virtual void OnPipePacketRTP(CPacketRTP& packet) = 0;

  private:
    CCodecSet decoders_;
    std::vector<int16_t> pcm_;
};
