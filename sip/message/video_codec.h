#pragma once
// Video codecs of an SDP body as they travel between the SDP reader, the builder and the
// call: four slots of (payload type, video codec id, picture sizes).

#include <cstdint>

#include "runtime/kez_string.h"

// Video codec ids: 0 H.263, 1 H.263-1998, 2 VP8, 3 H.264.
inline constexpr int kVideoCodecCountSDP = 4;
int VideoPayloadTypeSDP(int id);     // fixed payload type, -1 for an unknown id
const char* VideoRtpmapSDP(int id);  // "H263/90000" ...; empty for an unknown id
// Picture-size codes 0 to 10 and their fmtp names ("SQCIF" ... "QVGA").
inline constexpr int kPictureSizeCountSDP = 11;
const char* PictureSizeNameSDP(int code);

class CVideoCodecSDP {
  public:
    static constexpr int kSlots = 4;
    static constexpr int kSizeCells = 11;  // ten sizes are kept per slot

    CVideoCodecSDP() { Reset(); }
    void Reset();

    int PayloadType(int slot) const { return cells_[slot]; }
    int CodecId(int slot) const { return cells_[kSlots + slot]; }
    int Size(int slot, int i) const { return cells_[2 * kSlots + slot * kSizeCells + i]; }
    // Slots in use (filled from the first).
    int GetCount() const;
    // Fills the next free slot; false when all four are taken.
    bool AddSlot(int payloadType, int codecId);
    // The slot holding the codec id, or -1.
    int FindCodec(int codecId) const;

    int32_t cells_[2 * kSlots + kSlots * kSizeCells];
};

static_assert(sizeof(CVideoCodecSDP) == 52 * sizeof(int32_t));

// Reads the picture-size names of an fmtp text (without its payload type) into the slot
// of the codec id, in the order written; false when no slot holds the codec.
bool ParseVideoFmtpSDP(CVideoCodecSDP& table, int codecId, const char* fmtp);
// "<pt> SQCIF=1;QCIF=1;..." for the slot of the codec id; empty when that slot has no
// sizes or no slot holds the codec.
void BuildVideoFmtpSDP(const CVideoCodecSDP& table, int codecId, CSysStringA& out);
