/*
 * Sorts received packets into telephone events and audio, and builds the datagrams the call sends.
 * A classified packet enters OnPacketRTP, where an event goes through a duplicate filter and audio
 * is decoded into the jitter buffer while a consumer mark is set. ReceiveStepRTP then takes that
 * audio out 10 ms at a time, through the in-band detector if there is one, to the consumers. The
 * sending methods share one writer and one send buffer, and nothing here locks them, so calls to
 * them must not overlap.
 */
#include "media/audio_comm.h"

#include <algorithm>
#include <cstring>

#include "media/codec_table.h"

namespace {

// Room for the decoded audio of the longest packet a peer can send (a G.722 payload of a
// pipe-sized packet, four samples' bytes per byte).
constexpr std::size_t kDecodeCapacity = 4 * kMaxPacketBytesRTP;
// The payload type of telephone events whatever was negotiated.
constexpr uint8_t kDefaultEventType = 101;
constexpr int32_t kEventPayloadBytes = 4;

}  // namespace

CAudioCOMM::CAudioCOMM() : decodeBuffer_(kDecodeCapacity) {
    codecs_.Create();
}

CAudioCOMM::~CAudioCOMM() = default;

// An unknown codec or a payload type outside RTP's 7-bit range clears both fields together.
// BuildAndSendRTP therefore tests only sendCodec_ before it narrows the payload type to a byte.
void CAudioCOMM::SetSendCodecRTP(int32_t codecIndex, int32_t payloadType) {
    const bool valid = CodecRateIndex(codecIndex) >= 0 && payloadType >= 0 && payloadType <= 127;
    sendCodec_ = valid ? codecIndex : -1;
    sendPayloadType_ = valid ? payloadType : -1;
}

void CAudioCOMM::SetDetectRFC2833(bool enable, bool matchNegotiated) {
    packetCounter_ = 0;
    eventTimestamps_.RemoveAll();
    detectRFC2833_ = enable;
    matchNegotiated_ = matchNegotiated;
}

void CAudioCOMM::SetInBandDetection(bool enable) {
    inBandEnabled_ = enable;
    // The flag alone feeds nothing: ReceiveStepRTP returns early unless some consumer mark keeps
    // decoding active.
    SetConsumerMark(kConsumerInBand, enable);
}

void CAudioCOMM::SetConsumerMark(int32_t consumer, bool on) {
    if (consumer < 0 || consumer > 3) return;
    consumers_[consumer] = on;
    UpdateDecodeActive();
}

bool CAudioCOMM::GetConsumerMark(int32_t consumer) const {
    return consumer >= 0 && consumer <= 3 && consumers_[consumer];
}

void CAudioCOMM::UpdateDecodeActive() {
    // Marks 0 and 1 count here as well, so decoding stops only when all four are off.
    const bool active = consumers_[0] || consumers_[1] || consumers_[2] || consumers_[3];
    // Nobody takes the audio any more: what is queued would only be stale later.
    if (decodeActive_ && !active) jitter_.Reset();
    decodeActive_ = active;
}

void CAudioCOMM::ResetReceiveSideRTP() {
    packetCounter_ = 0;
    eventTimestamps_.RemoveAll();
    if (detector_) detector_->Reset();
    jitter_.Reset();
    // The marks are cleared directly and the state is worked out once afterwards. Marks 0 and 1
    // survive, so decoding continues if either is set.
    consumers_[kConsumerRecord] = false;
    consumers_[kConsumerInBand] = false;
    UpdateDecodeActive();
}

bool CAudioCOMM::IsTelephoneEvent(uint8_t payloadType) const {
    // An unset telephoneEventType_ is -1, which no unsigned byte can equal, so it matches nothing.
    return payloadType == kDefaultEventType || (matchNegotiated_ && payloadType == telephoneEventType_);
}

PacketKindRTP CAudioCOMM::ClassifyPacketRTP(const CPacketRTP& packet) {
    // The event test comes first, so payload type 101 is never taken for audio, even if the packet
    // has a valid codec index. An event shorter than four bytes is Invalid, which protects the
    // read of payload[0] in HandleTelephoneEvent.
    if (IsTelephoneEvent(packet.header.payloadType))
        return packet.header.payloadLength >= kEventPayloadBytes ? PacketKindRTP::Event
                                                                 : PacketKindRTP::Invalid;
    return packet.codecIndex >= 0 ? PacketKindRTP::Audio : PacketKindRTP::Invalid;
}

void CAudioCOMM::OnPacketRTP(CPacketRTP& packet, PacketKindRTP kind) {
    // The counter passes 600 on the 601st packet since the last event or reset, and the filter is
    // then emptied. An event is counted before it is looked up, so one arriving as that 601st
    // packet is reported even if its timestamp was known.
    if (++packetCounter_ > kEventMemoryPackets) {
        packetCounter_ = 0;
        eventTimestamps_.RemoveAll();
    }
    if (kind == PacketKindRTP::Event) {
        packetCounter_ = 0;
        HandleTelephoneEvent(packet);
        return;
    }
    // This hook runs before the decoding test, so it sees the packet even when no consumer wants
    // audio.
    OnPacketAcceptedRTP(packet);
    if (!decodeActive_ || !DecodeReceivedRTP(packet)) return;
    const uint8_t* pcm = reinterpret_cast<const uint8_t*>(packet.decoded);
    jitter_.Insert(packet.header.marker, packet.header.sequence, packet.codecIndex, packet.header.timestamp,
                   pcm, packet.decodedBytes);
}

void CAudioCOMM::HandleTelephoneEvent(const CPacketRTP& packet) {
    // Every packet of one event carries the event's timestamp: one report per event.
    const uint32_t timestamp = packet.header.timestamp;
    uint8_t seen = 0;
    if (eventTimestamps_.Lookup(timestamp, seen)) return;
    // A peer that keeps sending new events cannot grow the filter without bound.
    if (eventTimestamps_.GetCount() >= kMaxEventTimestamps) eventTimestamps_.RemoveAll();
    // The timestamp is stored before the code is examined, so an event with an unreported code is
    // filtered as well.
    eventTimestamps_.Insert(timestamp, uint8_t{1});
    const int32_t code = packet.header.payload[0];
    // Codes 0 to 15 are the DTMF digits and 16 is flash; higher event codes are dropped.
    if (code <= 16) OnDigitRFC2833RTP(code);
}

bool CAudioCOMM::DecodeReceivedRTP(CPacketRTP& packet) {
    if (packet.decodeTried) return packet.decoded != nullptr;
    // Set before the work, so a packet that fails to decode is not tried again and later calls
    // return false at once.
    packet.decodeTried = true;
    if (!packet.header.payload || packet.codecIndex < 0) return false;
    int32_t bytes = 0;
    auto* pcm = reinterpret_cast<int16_t*>(decodeBuffer_.data());
    if (!codecs_.Decode(packet.codecIndex, packet.header.payload, packet.header.payloadLength, pcm,
                        static_cast<int32_t>(decodeBuffer_.size()), &bytes))
        return false;
    // The samples stay in decodeBuffer_, which is shared by all packets: decoding another packet
    // overwrites them.
    packet.decoded = pcm;
    packet.decodedBytes = bytes;
    return true;
}

void CAudioCOMM::ReceiveStepRTP() {
    if (!decodeActive_) return;
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    int32_t rate = -1;
    const bool taken = jitter_.Pull10ms(&pcm, &bytes, &rate);
    if (taken) frame_.SetPcm(pcm, bytes, rate);
    CAudioPacketPCM* out = taken ? &frame_ : nullptr;
    // The detector is stepped even when the jitter buffer gave no frame; it then receives null.
    if (inBandEnabled_ && detector_) {
        int32_t digit = -1;
        const bool delayed = detector_->Step(out, delayed_, digit);
        if (digit >= 0) OnDigitInBandRTP(digit);
        // The delayed frame replaces the fresh one only when a frame was taken, so consumers get
        // at most one frame per step.
        if (delayed && taken) out = &delayed_;
    }
    if (!taken) return;
    // Consumers 0 to 2 receive frames; mark 3 belongs to the detector, which was already fed
    // above.
    for (int32_t consumer = 0; consumer <= kConsumerRecord; ++consumer)
        if (consumers_[consumer]) OnFrameForConsumerRTP(consumer, *out);
}

bool CAudioCOMM::BuildAndSendRTP(CPacketRTP& record) {
    if (sendCodec_ < 0) return false;
    uint8_t* out = sendBuffer_;
    constexpr int32_t kRoom = kMaxPacketBytesRTP - kHeaderBytesRTP;
    const auto step = static_cast<uint32_t>(CodecTimestampStep(sendCodec_));
    const auto type = static_cast<uint8_t>(sendPayloadType_);
    // Keep-alive packets ignore the mute and take the audio their record carries.
    const bool silence = record.mode != BuildModeRTP::KeepAlive && IsMutedTowardPeerRTP();
    int32_t payloadBytes = 0;
    if (record.mode == BuildModeRTP::Raw && !silence) {
        payloadBytes = record.header.payloadLength;
        // The length check keeps the copy inside the part of sendBuffer_ that follows the header.
        if (record.codecIndex < 0 || !record.header.payload || payloadBytes <= 0 || payloadBytes > kRoom)
            return false;
        std::memcpy(out + kHeaderBytesRTP, record.header.payload, static_cast<std::size_t>(payloadBytes));
        // The packet is in the send codec, but its payload type is the sender's own: the
        // peer knows the codec by the number it negotiated.
        writer_.WriteAudio(out, type, record.header.marker, step);
        return SendDatagramRTP(out, kHeaderBytesRTP + payloadBytes);
    }
    const int16_t* pcm = nullptr;
    int32_t pcmBytes = 0;
    if (record.mode == BuildModeRTP::Raw) {
        // Only a muted raw record gets here. Its payload is not read; silence of CodecPcmBytes
        // length is encoded in its place, and pcm is set below.
        pcmBytes = CodecPcmBytes(sendCodec_);
    } else if (!record.pcm || !record.pcm->GetPcmForCodec(sendCodec_, &pcm, &pcmBytes) || pcmBytes <= 0) {
        return false;
    }
    if (silence) {
        // The count is in samples with one to spare: 320 bytes need 160, and 161 are kept. Nothing
        // writes into zeros_, so it only ever has to grow.
        if (zeros_.size() < static_cast<std::size_t>(pcmBytes / 2 + 1))
            zeros_.assign(static_cast<std::size_t>(pcmBytes / 2 + 1), 0);
        pcm = zeros_.data();
    }
    // An encoder may write as much as it reads; a long frame is encoded aside.
    uint8_t* target = out + kHeaderBytesRTP;
    if (pcmBytes > kRoom) {
        // The buffer is kept at the largest size needed so far, so long frames do not allocate
        // each time.
        if (encodeBuffer_.size() < static_cast<std::size_t>(pcmBytes))
            encodeBuffer_.resize(static_cast<std::size_t>(pcmBytes));
        target = encodeBuffer_.data();
    }
    // The encoded size is checked here because the set-aside buffer can hold more than a datagram;
    // the copy below relies on it.
    if (!codecs_.Encode(sendCodec_, pcm, pcmBytes, target, &payloadBytes) || payloadBytes > kRoom)
        return false;
    if (target != out + kHeaderBytesRTP)
        std::memcpy(out + kHeaderBytesRTP, target, static_cast<std::size_t>(payloadBytes));
    // Each mode has its own marker source: always set for keep-alive, the packet header's for raw,
    // the record's own field otherwise.
    if (record.mode == BuildModeRTP::KeepAlive)
        writer_.WriteAudio(out, type, true, step);
    else if (record.mode == BuildModeRTP::Raw)
        writer_.WriteAudio(out, type, record.header.marker, step);
    else
        writer_.WriteAudioStream(out, type, record.marker, step);
    return SendDatagramRTP(out, kHeaderBytesRTP + payloadBytes);
}

bool CAudioCOMM::SendEventPacketRTP(const CEventEntryRTP& entry) {
    // WriteEvent's result is used as the length of the whole datagram, header included.
    const int32_t n = writer_.WriteEvent(sendBuffer_, entry.payload, static_cast<uint8_t>(entry.payloadType),
                                         entry.marker, entry.start, entry.advance, entry.end);
    return SendDatagramRTP(sendBuffer_, n);
}
