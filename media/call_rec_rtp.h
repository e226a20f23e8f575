#pragma once
// Forking a call's media to a recording leg. The first call of a link hands every
// validated datagram it receives (direction 0) and sends (direction 1), in clear, to the
// leg, which sends direction 0 on its stream 1 and direction 1 on its stream 0: passed
// through with the leg's payload type when the codec matches, re-encoded otherwise
// (re-framed when the packet times differ), RFC 2833 events unchanged. The call value
// of the first call blanks directions with the target codec's silence: 0 the received
// one, 1 the sent one, 2 both.

#include <cstdint>
#include <vector>

#include "media/codec_set.h"
#include "media/media_message.h"
#include "media/rate_converter.h"
#include "media/rtp_packet.h"

// Where a leg's stream goes.
struct CForkTargetRTP {
    uint32_t ipv4 = 0;
    int32_t port = 0;
    CMediaCodecsRTP codecs;
    int32_t telephoneEvent = -1;
    bool set = false;
};

class CCallRecRTP {
  public:
    // Codec index standing for an RFC 2833 event.
    static constexpr int32_t kForkEvent = -2;

    virtual ~CCallRecRTP();

    // Whether a call value blanks a direction.
    static bool BlanksDirection(int32_t callValue, int32_t direction);

    // On the leg: one datagram of the first call (codec: its codec index or kForkEvent).
    void ForkToTarget(int32_t direction, int32_t codec, const uint8_t* data, int32_t length, bool blank,
                      const CForkTargetRTP& target);
    // Rings and coder histories start again.
    void ResetFork();

  protected:
    // Sends a built datagram from the leg's socket (its marker count and SRTP keys).
    virtual bool SendForkDatagram(uint8_t* data, int32_t length, uint32_t ipv4, int32_t port) = 0;

  private:
    struct Direction {
        CCodecSet codecs;
        KezWebRTC::CKezConvertCOMM converter;
        std::vector<int16_t> ring;  // PCM at the target's rate waiting to be re-framed
        int32_t ringCodec = -1;
        int32_t sequence = 0;
        bool pendingMarker = false;
    };

    bool Encode(Direction& d, int32_t codec, const int16_t* pcm, int32_t bytes, uint8_t* out, int32_t* n);

    Direction dirs_[2];
    uint8_t buffer_[kMaxPacketBytesRTP];
};
