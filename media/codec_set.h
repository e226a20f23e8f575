// The ten codecs of one SIP-side stream, one coder history per stream.
#pragma once

#include <cstdint>
#include <memory>

#include "media/codec.h"

class CAudioPacketPCM;

class CCodecSet {
  public:
    CCodecSet() = default;
    ~CCodecSet();
    CCodecSet(const CCodecSet&) = delete;
    CCodecSet& operator=(const CCodecSet&) = delete;

    // Builds the ten codecs; coder state is created on each codec's first use.
    void Create();
    // Destroys the codecs in reverse index order; an empty handle is left alone.
    void Destroy();
    bool IsCreated() const { return members_ != nullptr; }

    // False when the codec produced nothing, the index is outside 0..9 or the set is empty.
    bool Encode(int32_t codecIndex, const int16_t* pcm, int32_t pcmBytes, uint8_t* out,
                int32_t* payloadBytes);
    // Takes the frame's PCM at the codec's rate (silence as zeros, voice converted on demand).
    bool EncodeFrame(int32_t codecIndex, CAudioPacketPCM& frame, uint8_t* out, int32_t* payloadBytes);
    bool Decode(int32_t codecIndex, const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                int32_t pcmCapacity, int32_t* pcmBytes);
    // Drops every coder's history: call it whenever the stream starts over.
    void ResetAll();

    CCodec* Codec(int32_t codecIndex) const;

  private:
    struct Members;
    Members* members_ = nullptr;
};
