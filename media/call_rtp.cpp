#include "media/call_rtp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media/codec_table.h"
#include "media/dtmf_detect.h"
#include "media/g711_codec.h"
#include "media/media_thread.h"
#include "media/rtp_port_pool.h"
#include "net/ipv4.h"

namespace {

bool IsOpus(int32_t codecIndex) {
    return codecIndex >= kCodecOpus12K && codecIndex <= kCodecOpus48K;
}

// Codecs the AI side cannot take from the pipe: the caller's packets are given to it as
// u-law instead.
bool NeedsMuLawForPipe(int32_t codecIndex) {
    return codecIndex == kCodecGSM || codecIndex == kCodecG729 || codecIndex == kCodecILBC;
}

// Whether any port can be bound on `listen`: when not, trying port after port would
// only fail the same way (and report each failure).
bool CanBindAddress(const std::string& listen) {
    uint32_t ipv4 = 0;
    if (!listen.empty() && !ResolveIPv4(listen, &ipv4)) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

CCallRTP::CCallRTP(CMediaReportsRTP* reports) : reports_(reports) {
    SetInBandDetector(std::make_unique<CDetectInBandDTMF>());
    ReleaseConverters();
}

CCallRTP::~CCallRTP() {
    // The socket and the pipe go first, so that nothing reaches the parts being destroyed.
    CloseSocket();
    DisconnectPipe();
}

void CCallRTP::ReleaseConverters() {
    for (auto& c : converters_) c = std::make_unique<KezWebRTC::CKezConvertCOMM>();
    SetConverterPCM(converters_[kSourcePCM].get());
    SetConverterDTMF(converters_[kSourceTone].get());
}

void CCallRTP::SetMuteRTP(bool towardPeer, bool towardPipe) {
    SetMuteTowardPeerRTP(towardPeer);
    muteTowardPipe_.store(towardPipe, std::memory_order_relaxed);
}

// ---- messages ----

void CCallRTP::RunMessage(CMediaThread* thread, int32_t id, CMediaMessageRTP& m) {
    CCallRTP* call = m.call;
    switch (id) {
        case kMediaMsgLink:
            if (call)
                Link(thread, call, m.other);
            else
                Unlink(thread, m.other);
            break;
        case kMediaMsgAttach:
            if (call) call->Attach(thread);
            break;
        case kMediaMsgDetach:
            if (call) call->Detach(thread);
            break;
        case kMediaMsgNewPort:
            m.values[0] = call && m.portPool ? call->BindPort(*m.portPool, m.text) : -1;
            m.ok = m.values[0] >= 0;
            if (m.ok && thread) {
                call->SetMarkerCountRTP(8);
                call->AttachSocket(0);
            }
            break;
        case kMediaMsgRemoteMedia:
            if (call) call->RemoteMedia(thread, m);
            break;
        case kMediaMsgStopMedia:
            if (call) call->StopMedia();
            break;
        case kMediaMsgSendDigit:
            if (call) call->SendDigit(thread, m.flags[0], m.values[0]);
            break;
        case kMediaMsgInBandDetect:
            if (call) call->SetInBandDetection(m.flags[0]);
            break;
        case kMediaMsgRFC2833:
            if (call) call->SetDetectRFC2833(m.flags[0], m.flags[1]);
            break;
        case kMediaMsgSuspendTimeout:
            if (call) call->SuspendTimeoutRTP(m.flags[0]);
            break;
        case kMediaMsgInactivity:
            if (call) call->InactivityStepRTP();
            break;
        case kMediaMsgCallValue:
            if (call) call->callValue_ = m.values[0];
            break;
        case kMediaMsgQueuePCM:
            if (call) call->QueueBlockPCM(m.block.data(), static_cast<int32_t>(m.block.size()));
            break;
        case kMediaMsgPipe:
            if (!call) break;
            if (m.flags[0])
                call->StartReadPipe();
            else
                call->DisconnectPipe();
            break;
        case kMediaMsgTimeoutLimit:
            if (call) call->SetTimeoutLimitRTP(m.values[0]);
            break;
        case kMediaMsgPlayWave:
        case kMediaMsgPlayWave + 1:
        case kMediaMsgPlayWave + 2:
        case kMediaMsgPlayWave + 3:
        case kMediaMsgPlayWave + 4:
            if (call) call->WaveMessage(thread, id, m);
            break;
        case kMediaMsgStartRecording:
            if (call)
                call->StartRecordCall(static_cast<CRecordWriterThread*>(m.writers[0]),
                                      static_cast<CRecordWriterThread*>(m.writers[1]), m.values[0],
                                      m.values[1]);
            break;
        case kMediaMsgStopRecording:
            if (call) call->StopRecordCall();
            break;
        case kMediaMsgPauseRecording:
            if (call) call->PauseRecordCall(m.flags[0]);
            break;
        default:
            break;
    }
    m.reply = thread ? static_cast<int32_t>(thread->GetCallCount()) : 0;
}

void CCallRTP::WaveMessage(CMediaThread* thread, int32_t id, const CMediaMessageRTP& m) {
    auto* wave = static_cast<CMediaWave*>(m.wave);
    CMediaWaveThread* waves = thread ? thread->GetWaveThread() : nullptr;
    switch (id) {
        case kMediaMsgPlayWave:
            // A play that adds no entry (no thread, or the wave plays already) gives back
            // the use the facade took for it.
            if (!waves || !PlayWaveEntry(*waves, wave, m.flags[0], m.values[0])) OnWaveReleased(wave);
            break;
        case kMediaMsgPlayWave + 1:
            StopWaveEntries(waves, wave);
            break;
        case kMediaMsgPlayWave + 2:
            RewindWaveEntries(wave);
            break;
        case kMediaMsgPlayWave + 3:
            SetWaveLevel(wave, m.values[0]);
            break;
        case kMediaMsgPlayWave + 4:
            SetWaveOption(m.values[0]);
            break;
        default:
            break;
    }
}

void CCallRTP::ResetSendState(bool keepMarkerCount) {
    ResetSendStateRTP(keepMarkerCount);
    ClearPCM();
    ClearToneDTMF();
    events_.Clear();
    ClearTimedSteps();
    ReleaseConverters();
}

void CCallRTP::ClearLinks() {
    if (partner_ && partner_->partner_ == this) {
        partner_->partner_ = nullptr;
        partner_->forkEnabled_ = false;
    }
    partner_ = nullptr;
    forkEnabled_ = false;
}

void CCallRTP::Attach(CMediaThread* thread) {
    if (thread) {
        thread->RemoveCall(this);
        thread->AddCall(this);
    }
    ResetSendState(false);
    if (CKezSocketLibUDP::IsOpen()) AttachSocket(0);
    if (partner_ && partner_->CKezSocketLibUDP::IsOpen()) partner_->AttachSocket(0);
}

void CCallRTP::Detach(CMediaThread* thread) {
    if (thread) thread->RemoveCall(this);
    // Each wave the player held gives its use back; what the recorder holds is written.
    StopWaveEntries(thread ? thread->GetWaveThread() : nullptr, nullptr);
    StopRecordCall();
    ResetFork();
    ResetSendState(true);
    CloseSocket();
    DisconnectPipe();
    ClearLinks();
}

void CCallRTP::Unlink(CMediaThread* thread, CCallRTP* second) {
    if (!second) return;
    if (thread) thread->RemoveCall(second);
    second->StopWaveEntries(thread ? thread->GetWaveThread() : nullptr, nullptr);
    second->ResetFork();
    second->ClearLinks();
    second->secondOfLink_ = false;
    second->ResetSendState(false);
    // The socket leaves this thread's loop but keeps its port; the next thread takes it.
    second->DetachSocket();
}

void CCallRTP::Link(CMediaThread*, CCallRTP* first, CCallRTP* second) {
    if (!first || !second || first == second) return;
    if (first->partner_ != second) first->ClearLinks();
    first->partner_ = second;
    second->partner_ = first;
    first->forkEnabled_ = true;
    second->secondOfLink_ = true;
    second->ResetFork();
    second->ResetSendState(false);
    // Datagrams that reached the socket while no thread read it are stale: dropped.
    if (second->CKezSocketLibUDP::IsOpen()) second->AttachSocket(0);
}

void CCallRTP::RemoteMedia(CMediaThread* thread, const CMediaMessageRTP& m) {
    const int32_t stream = m.values[0];
    if (stream != 0 && stream != 1) return;
    const auto ipv4 = static_cast<uint32_t>(m.values[1]);
    const int32_t port = m.values[2];
    targets_[stream] = StreamTarget{ipv4, port, m.codecs, m.values[3], true};
    const char* localKey = m.localKey.empty() ? nullptr : m.localKey.c_str();
    const char* remoteKey = m.remoteKey.empty() ? nullptr : m.remoteKey.c_str();
    if (secondOfLink_) {
        // A recording leg only keeps where each stream goes; it sends what it is given.
        ReplaceKeysSRTP(localKey, remoteKey);
        SetEnabledRTP(true);
        ResetFork();
        return;
    }
    // A call of its own carries one stream: a second one must not redirect the first.
    if (stream != 0) return;
    ReplaceKeysSRTP(localKey, remoteKey);
    const CMediaCodecsRTP::Entry first = m.codecs.First();
    codecs_ = m.codecs;
    ApplyRemoteMediaRTP(ipv4, port, first.codecIndex, first.payloadType, m.values[3]);
    SetSendCodecPCM(GetSendCodecRTP());
    SetSendCodecDTMF(GetSendCodecRTP());
    ReleaseConverters();
    sendPayloadType_.store(GetSendPayloadTypeRTP(), std::memory_order_relaxed);
    StartKeepAlive();
    if (thread && thread->GetTickList()) thread->GetTickList()->Add(this);
}

void CCallRTP::StopMedia() {
    SetSendCodecPCM(-1);
    SetSendCodecDTMF(-1);
    StopMediaRTP();
    ReleaseConverters();
}

void CCallRTP::SendDigit(CMediaThread* thread, bool inBand, int32_t code) {
    if (inBand) {
        QueueToneDTMF(code);
        return;
    }
    if (!events_.QueueDigit(code, GetTelephoneEventRTP())) return;
    AddEventSteps(CEventQueueRTP::kTicksPerDigit);
    if (thread && thread->GetTickList()) thread->GetTickList()->Add(this);
}

int32_t CCallRTP::BindPort(CPortPoolRTP& pool, const std::string& listen) {
    for (int32_t tries = 0; tries < kPortTries; ++tries) {
        const int32_t port = pool.Take();
        if (port < 0) break;
        if (OpenSocket(listen, port, false)) {
            SetMarkerCountRTP(0);
            return port;
        }
        pool.GiveBack(port);
        if (tries == 0 && !CanBindAddress(listen)) break;
    }
    CloseSocket();
    return -1;
}

// ---- the 10 ms step ----

void CCallRTP::StepRTP() {
    ReceiveStepRTP();
    // A digit's tone has the stream to itself while it lasts; the host's PCM waits.
    const bool tone = IsTonePendingDTMF();
    StepToneDTMF();
    if (!tone) StepPCM();
    RecordStep();
}

// ---- sources ----

void CCallRTP::OnSendFramePCM(CAudioPacketPCM& frame) {
    CPacketRTP record;
    record.pcm = &frame;
    SendSourcePacketRTP(record, true);
}

void CCallRTP::OnSendToneFrame(CAudioPacketPCM& frame) {
    CPacketRTP record;
    record.pcm = &frame;
    SendSourcePacketRTP(record, false);
}

void CCallRTP::OnKeepAliveTick(uint32_t ms) {
    if (!secondOfLink_) SendKeepAliveRTP(ms);
}

void CCallRTP::OnEventTick() {
    CEventEntryRTP entry;
    if (events_.Pop(entry)) SendEventEntryRTP(entry);
}

// ---- reports ----

void CCallRTP::OnTimeoutReportRTP() {
    // A recording leg's peer sends nothing by design.
    if (!secondOfLink_ && reports_) reports_->ReportTimeout(this);
}

void CCallRTP::OnDigitRFC2833RTP(int32_t code) {
    if (reports_) reports_->ReportDigit(this, code, 0);
}

void CCallRTP::OnDigitInBandRTP(int32_t code) {
    if (reports_) reports_->ReportDigit(this, code, 2);
}

// ---- recording and forking ----

void CCallRTP::OnFrameForConsumerRTP(int32_t consumer, CAudioPacketPCM& frame) {
    if (consumer == kConsumerRecord) RecordRemote(frame);
}

void CCallRTP::OnPacketSentRTP(CPacketRTP& packet) {
    if (!packet.pcm || !IsRecordingActive()) return;
    // Muted toward the peer, the peer heard silence of the packet's length.
    if (IsMutedTowardPeerRTP())
        RecordLocalSilence(packet.pcm->DurationMs());
    else
        RecordLocal(*packet.pcm);
}

void CCallRTP::OnForkDatagramRTP(int32_t direction, const uint8_t* data, int32_t length) {
    CCallRTP* leg = partner_;
    if (!forkEnabled_ || !leg || !leg->secondOfLink_) return;
    CPacketRTP packet;
    if (!packet.Parse(data, length)) return;
    const int32_t type = packet.header.payloadType;
    const int32_t events = GetTelephoneEventRTP();
    int32_t codec = -1;
    if (type == 101 || (events >= 0 && type == events))
        codec = kForkEvent;
    else if (direction == 0)
        codec = packet.codecIndex;  // what the receive side took it for
    else if (type == GetSendPayloadTypeRTP())
        codec = GetSendCodecRTP();
    if (codec == -1) return;
    // Direction 0 (from the peer) goes to the leg's stream 1, direction 1 to stream 0.
    leg->ForkToTarget(direction, codec, data, length, BlanksDirection(callValue_, direction),
                      leg->targets_[direction == 0 ? 1 : 0]);
}

// ---- wave playback ----

void CCallRTP::OnWavePlayed(CMediaWave* wave, bool release) {
    if (reports_) reports_->ReportWave(this, wave, release ? 101 : 112);
}

void CCallRTP::OnWaveReleased(CMediaWave* wave) {
    if (reports_) reports_->ReportWave(this, wave, 109);
}

void CCallRTP::SendWavePacket(const uint8_t* bytes, int32_t length, CAudioPacketPCM* pcm) {
    CPacketRTP record;
    record.mode = BuildModeRTP::Raw;
    record.codecIndex = GetSendCodecRTP();
    record.header.payload = bytes;
    record.header.payloadLength = length;
    record.header.marker = false;
    record.pcm = pcm;
    SendWaveFrameRTP(record);
}

void CCallRTP::SendWaveMix(CAudioPacketPCM& frame) {
    CPacketRTP record;
    record.pcm = &frame;
    SendWaveFrameRTP(record);
}

void CCallRTP::OnPlayerRegistered(bool registered, int32_t option) {
    SetForwardingRTP(!(registered && option == 0));
}

// ---- the pipe ----

void CCallRTP::OnPacketToPipeRTP(CPacketRTP& packet) {
    receivedCodec_.store(packet.codecIndex, std::memory_order_relaxed);
    receivedPayloadType_.store(packet.header.payloadType, std::memory_order_relaxed);
    if (IsMutedTowardPipe()) return;
    if (NeedsMuLawForPipe(packet.codecIndex)) {
        WriteMuLawToPipe(packet);
        return;
    }
    WritePipe(packet.data, packet.length);
}

void CCallRTP::WriteMuLawToPipe(CPacketRTP& packet) {
    // Decoded once: the jitter buffer takes the same audio.
    if (!DecodeReceivedRTP(packet)) return;
    const int32_t samples = packet.decodedBytes / 2;  // 8000 Hz, as every such codec
    if (samples <= 0 || samples > kMaxPacketBytesRTP - kHeaderBytesRTP) return;
    // The same packet as u-law: sequence, timestamp, SSRC and marker kept, so it spans the
    // same time on the same clock.
    uint8_t* out = pipeBuffer_;
    out[0] = 0x80;
    out[1] = packet.header.marker ? 0x80 : 0x00;
    PutNet16RTP(out + 2, packet.header.sequence);
    PutNet32RTP(out + 4, packet.header.timestamp);
    PutNet32RTP(out + 8, packet.header.ssrc);
    for (int32_t i = 0; i < samples; ++i)
        out[kHeaderBytesRTP + i] = kMuLawEncodeTable[static_cast<uint32_t>(packet.decoded[i] / 4) & 0x3FFF];
    WritePipe(out, kHeaderBytesRTP + samples);
}

void CCallRTP::OnPipePacketRTP(CPacketRTP& packet) {
    const int32_t sendCodec = GetSendCodecRTP();
    // Before remote media there is nowhere to send; while a digit's tone plays, the tone
    // has the stream.
    if (sendCodec < 0 || IsTonePendingDTMF()) return;
    if (packet.codecIndex == sendCodec || (IsOpus(packet.codecIndex) && IsOpus(sendCodec))) {
        packet.mode = BuildModeRTP::Raw;
        // A passed packet carries no PCM: while recording, the recorder hears the AI
        // through the pipe's own decoders.
        CAudioPacketPCM frame(converters_[kSourcePipe].get());
        if (IsRecordingActive() && DecodePipePacket(packet, frame)) packet.pcm = &frame;
        SendSourcePacketRTP(packet, true);
        packet.pcm = nullptr;
        return;
    }
    CAudioPacketPCM frame(converters_[kSourcePipe].get());
    if (!DecodePipePacket(packet, frame)) return;
    CPacketRTP record;
    record.pcm = &frame;
    SendSourcePacketRTP(record, true);
}
