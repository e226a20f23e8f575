/*
 * Owns one coder per codec index and routes encode and decode calls to it by that index. Create
 * must come first; until then, and after Destroy, lookups give null and coding reports zero bytes.
 * Coders keep history between packets, so one set serves one stream and ResetAll clears it when
 * the stream restarts.
 */
#include "media/codec_set.h"

#include <new>

#include "media/audio_frame.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "media/g722_codec.h"
#include "media/g729_codec.h"
#include "media/gsm_codec.h"
#include "media/ilbc_codec.h"
#include "media/opus_codec.h"

// Members in index order, then the table that names each by its index.
struct CCodecSet::Members {
    CG610Codec gsm;
    CiLBC ilbc;
    CG711aCodec pcma;
    CG711uCodec pcmu;
    CG729Codec g729;
    CG722Codec g722;
    COpusCodec12K opus12;
    COpusCodec16K opus16;
    COpusCodec24K opus24;
    COpusCodec48K opus48;
    // The order must match the codec index constants, since Codec() indexes straight into it. The
    // entries point into this same object, so a copied Members would still refer to the original's
    // coders.
    CCodec* table[kCodecCount] = {&gsm,  &ilbc,   &pcma,   &pcmu,   &g729,
                                  &g722, &opus12, &opus16, &opus24, &opus48};
};

CCodecSet::~CCodecSet() {
    Destroy();
}

void CCodecSet::Create() {
    // A second call keeps the existing coders and their history.
    if (!members_) members_ = new Members();
}

void CCodecSet::Destroy() {
    // Members are destroyed in reverse order of declaration, which is reverse index order.
    delete members_;
    // Nulling the handle makes a repeated Destroy harmless and lets Create build a fresh set.
    members_ = nullptr;
}

CCodec* CCodecSet::Codec(int32_t codecIndex) const {
    if (!members_ || codecIndex < 0 || codecIndex >= kCodecCount) return nullptr;
    return members_->table[codecIndex];
}

bool CCodecSet::Encode(int32_t codecIndex, const int16_t* pcm, int32_t pcmBytes, uint8_t* out,
                       int32_t* payloadBytes) {
    CCodec* codec = Codec(codecIndex);
    const int32_t n = codec ? codec->Encode(pcm, pcmBytes, out) : 0;
    *payloadBytes = n;
    return n != 0;
}

bool CCodecSet::EncodeFrame(int32_t codecIndex, CAudioPacketPCM& frame, uint8_t* out, int32_t* payloadBytes) {
    *payloadBytes = 0;
    // Checked before the frame is asked for PCM, so an unusable index costs no rate conversion.
    if (!Codec(codecIndex)) return false;
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    if (!frame.GetPcmForCodec(codecIndex, &pcm, &bytes)) return false;
    return Encode(codecIndex, pcm, bytes, out, payloadBytes);
}

bool CCodecSet::Decode(int32_t codecIndex, const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                       int32_t pcmCapacity, int32_t* pcmBytes) {
    CCodec* codec = Codec(codecIndex);
    const int32_t n = codec ? codec->Decode(payload, payloadBytes, pcm, pcmCapacity) : 0;
    *pcmBytes = n;
    // Zero bytes also covers a payload whose PCM would exceed pcmCapacity.
    return n != 0;
}

void CCodecSet::ResetAll() {
    if (!members_) return;
    for (CCodec* codec : members_->table) codec->Reset();
}
