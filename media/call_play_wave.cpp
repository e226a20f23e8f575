/*
 * Plays waves into a call in steps of 10 ms. The thread's Step calls its players in turn; a player
 * first removes entries that ended, reports loops that wrapped, then sends audio and advances its
 * positions. A single entry sends whole packets straight from its wave, while several are mixed
 * and the mix is queued until it fills a packet. Players on a thread share one table entry per
 * wave, and its reference count decides when the table lets it go.
 */
#include "media/call_play_wave.h"

#include <algorithm>
#include <cstring>

#include "media/audio_frame.h"
#include "media/audio_mixer.h"
#include "media/codec_table.h"
#include "media/media_wave.h"

// The level is a change in percent, added to 100. A gain of 110 turns 30000 into 33000, which is
// then held at 32767 instead of wrapping round.
void ApplyWaveLevel(const int16_t* in, int32_t samples, int32_t level, int16_t* out) {
    const int32_t gain = 100 + std::clamp(level, -CCallPlayWave::kMaxLevel, CCallPlayWave::kMaxLevel);
    for (int32_t i = 0; i < samples; ++i) {
        const int32_t v = in[i] * gain / 100;
        out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

// ---- the thread's tables ----

CThreadWaveEntry* CMediaWaveThread::FindOrAdd(CMediaWave* wave) {
    // A null slot means the wave is new to the table. The entry is allocated on its own, so
    // pointers held by players stay valid as the table grows; a caller must add a reference to
    // keep it, because Step erases entries whose count is not positive.
    auto& slot = entries_[wave];
    if (!slot) {
        slot = std::make_unique<CThreadWaveEntry>();
        slot->wave = wave;
    }
    return slot.get();
}

void CMediaWaveThread::AddPlayer(CCallPlayWave* player) {
    if (std::find(players_.begin(), players_.end(), player) == players_.end()) players_.push_back(player);
}

void CMediaWaveThread::RemovePlayer(CCallPlayWave* player) {
    auto it = std::find(players_.begin(), players_.end(), player);
    if (it == players_.end()) return;
    // While stepping, the slot is emptied and compacted after the step.
    if (stepping_)
        *it = nullptr;
    else
        players_.erase(it);
}

void CMediaWaveThread::Step() {
    stepping_ = true;
    // Goes by index because a callback may add a player, and push_back can move the array. A
    // player added this way is still reached in the same pass.
    for (std::size_t i = 0; i < players_.size(); ++i)
        if (players_[i]) players_[i]->StepPlayer(*this);
    stepping_ = false;
    players_.erase(std::remove(players_.begin(), players_.end(), nullptr), players_.end());
    // Erasing waits until the players have stepped, so a wave released and taken up again within
    // the step keeps its entry.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = it->second->refs.load(std::memory_order_acquire) <= 0 ? entries_.erase(it) : std::next(it);
}

// ---- the player ----

CCallPlayWave::~CCallPlayWave() {
    encoder_.Destroy();
}

void CCallPlayWave::Register(CMediaWaveThread& thread, bool on) {
    if (registered_ == on) return;
    registered_ = on;
    if (on) {
        thread.AddPlayer(this);
    } else {
        thread.RemovePlayer(this);
        // Dropping the encoder and the unsent samples keeps old audio out of the next play.
        // EncodeAndSend creates the encoder again when it is needed.
        encoder_.Destroy();
        queue_.clear();
    }
    OnPlayerRegistered(on, option_);
}

bool CCallPlayWave::PlayWaveEntry(CMediaWaveThread& thread, CMediaWave* wave, bool loop, int32_t startMs) {
    if (!wave) return false;
    CThreadWaveEntry* held = thread.FindOrAdd(wave);
    const int32_t length = wave->GetLengthMs();
    // Rounds down to the 10 ms grid that Advance moves on, so 1234 becomes 1230. Off that grid,
    // SendOne's test for a packet boundary would never succeed. A start that is negative or not
    // before the wave's end becomes 0.
    const int32_t start = startMs >= 0 && startMs < length ? startMs / 10 * 10 : 0;
    // A wave already held is moved to the new start and made active again, with its loop flag and
    // level unchanged. No second reference is taken, and false says that no entry was added.
    for (Entry& e : entries_)
        if (e.held == held) {
            e.positionMs = start;
            e.active = true;
            return false;
        }
    held->refs.fetch_add(1, std::memory_order_acq_rel);
    Entry e;
    e.held = held;
    e.loop = loop;
    e.positionMs = start;
    entries_.push_back(e);
    if (entries_.size() == 1) Register(thread, true);
    return true;
}

void CCallPlayWave::StopWaveEntries(CMediaWaveThread* thread, CMediaWave* wave) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A null wave matches every entry, so all of them are stopped.
        if (wave && it->held->wave != wave) {
            ++it;
            continue;
        }
        CMediaWave* w = it->held->wave;
        it->held->refs.fetch_sub(1, std::memory_order_acq_rel);
        it = entries_.erase(it);
        // The loop still holds an iterator into entries_, so this callback must not add or remove
        // entries of the same player.
        OnWaveReleased(w);
    }
    if (entries_.empty() && registered_) {
        if (thread) {
            Register(*thread, false);
        } else {
            registered_ = false;
            encoder_.Destroy();
            OnPlayerRegistered(false, option_);
        }
    }
}

void CCallPlayWave::RewindWaveEntries(CMediaWave* wave) {
    for (Entry& e : entries_)
        if (!wave || e.held->wave == wave) {
            e.positionMs = 0;
            // Also revives an entry that has played out but has not yet been taken away by
            // RemoveEnded.
            e.active = true;
        }
}

void CCallPlayWave::SetWaveLevel(CMediaWave* wave, int32_t level) {
    for (Entry& e : entries_)
        if (!wave || e.held->wave == wave) e.level = std::clamp(level, -kMaxLevel, kMaxLevel);
}

int32_t CCallPlayWave::GetWavePosition(CMediaWave* wave) const {
    // An entry that has ended but is not yet removed reports -1; a wave the player does not hold
    // gives -2.
    for (const Entry& e : entries_)
        if (e.held->wave == wave) return e.positionMs;
    return -2;
}

int32_t CCallPlayWave::GetWaveLevel(CMediaWave* wave) const {
    for (const Entry& e : entries_)
        if (e.held->wave == wave) return e.level;
    return -2;
}

void CCallPlayWave::Advance(Entry& e) {
    if (!e.active) return;
    e.positionMs += 10;
    // The position is that of the next 10 ms to play. A wave of 95 ms plays from 0 to 90; the step
    // to 100 then ends it or, when looping, returns it to 0. The restart flag leaves the report to
    // the next StepPlayer.
    if (e.positionMs < e.held->wave->GetLengthMs()) return;
    if (e.loop) {
        e.positionMs = 0;
        e.restart = true;
    } else {
        e.positionMs = -1;
        e.active = false;
    }
}

void CCallPlayWave::RemoveEnded(CMediaWaveThread& thread) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->active) {
            ++it;
            continue;
        }
        CMediaWave* w = it->held->wave;
        it->held->refs.fetch_sub(1, std::memory_order_acq_rel);
        it = entries_.erase(it);
        // True means the wave is finished; StepPlayer passes false for each wrap of a loop. The
        // report comes one step after the last audio, because entries are removed before anything
        // is sent.
        OnWavePlayed(w, true);
    }
    if (entries_.empty()) Register(thread, false);
}

void CCallPlayWave::StepPlayer(CMediaWaveThread& thread) {
    if (entries_.empty()) return;
    RemoveEnded(thread);
    if (entries_.empty()) return;
    for (Entry& e : entries_)
        if (e.restart) {
            e.restart = false;
            OnWavePlayed(e.held->wave, false);
        }
    // A negative codec sends nothing, but the positions still advance, so the waves keep time
    // until a codec is there.
    const int32_t codec = GetPlayCodec();
    if (entries_.size() == 1) {
        if (codec >= 0) SendOne(entries_[0], codec);
        Advance(entries_[0]);
        return;
    }
    StepMix(codec);
    for (Entry& e : entries_) Advance(e);
}

bool CCallPlayWave::EncodeAndSend(int32_t codec, const int16_t* pcm, int32_t bytes) {
    if (!encoder_.IsCreated()) encoder_.Create();
    uint8_t out[4096];
    int32_t n = 0;
    if (!encoder_.Encode(codec, pcm, bytes, out, &n) || n <= 0 || n > static_cast<int32_t>(sizeof out))
        return false;
    CAudioPacketPCM frame;
    CAudioPacketPCM* audio = nullptr;
    if (WantsWavePcm() && frame.SetPcmForCodec(codec, pcm, bytes)) audio = &frame;
    SendWavePacket(out, n, audio);
    return true;
}

void CCallPlayWave::SendOne(Entry& e, int32_t codec) {
    const int32_t packetMs = CodecPacketMs(codec);
    // Called every 10 ms but sends once per packet: with 20 ms packets, positions 0, 20 and 40
    // send, while 10 and 30 do not.
    if (!e.active || packetMs <= 0 || e.positionMs % packetMs != 0) return;
    const int32_t rate = CodecRateIndex(codec);
    // An unchanged level lets the wave's own packet go out without encoding. A changed level, or
    // option 1, takes the PCM through ApplyWaveLevel and the encoder.
    if (e.level == 0 && option_ != 1) {
        const uint8_t* bytes = nullptr;
        int32_t length = 0;
        if (!e.held->wave->PacketAt(codec, e.positionMs, &bytes, &length)) return;
        CAudioPacketPCM frame;
        CAudioPacketPCM* audio = nullptr;
        if (WantsWavePcm()) {
            const int16_t* pcm = e.held->wave->PcmAt(rate, e.positionMs, packetMs);
            if (pcm && frame.SetPcmForCodec(codec, pcm, PcmBytesForMs(packetMs, rate))) audio = &frame;
        }
        SendWavePacket(bytes, length, audio);
        return;
    }
    const int16_t* pcm = e.held->wave->PcmAt(rate, e.positionMs, packetMs);
    if (!pcm) return;
    const int32_t bytes = PcmBytesForMs(packetMs, rate);
    scratch_.resize(static_cast<std::size_t>(bytes / 2));
    ApplyWaveLevel(pcm, bytes / 2, e.level, scratch_.data());
    EncodeAndSend(codec, scratch_.data(), bytes);
}

void CCallPlayWave::StepMix(int32_t codec) {
    CAudioMixerPCM mixer;
    mixer.Init(&converter_);
    bool contributed = false;
    for (Entry& e : entries_) {
        if (!e.active) continue;
        CMediaWave* w = e.held->wave;
        const int32_t rate = w->GetNativeRateCode();
        const int16_t* pcm = w->PcmAt(rate, e.positionMs, 10);
        if (!pcm) continue;
        const int32_t bytes = PcmBytesForMs(10, rate);
        scratch_.resize(static_cast<std::size_t>(bytes / 2));
        ApplyWaveLevel(pcm, bytes / 2, e.level, scratch_.data());
        CAudioPacketPCM frame;
        if (!frame.SetPcm(scratch_.data(), bytes, rate)) continue;
        mixer.Add(frame);
        contributed = true;
    }
    if (codec < 0) return;
    if (!contributed) {
        // No wave gave audio in this step, so whole packets left in the queue go out, one per
        // step.
        DrainQueue(codec);
        return;
    }
    // With another option the mix is made and the positions move, but nothing is sent.
    if (option_ != 1) return;
    CAudioPacketMutablePCM mix(&converter_);
    if (!mixer.GetMix(codec, mix)) return;
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    if (!mix.GetPcmForCodec(codec, &pcm, &bytes) || bytes <= 0) return;
    // The queue holds samples made for one codec. After a change, the unfinished packet is thrown
    // away instead of being joined to samples of another format.
    if (queueCodec_ != codec) {
        queue_.clear();
        queueCodec_ = codec;
    }
    queue_.insert(queue_.end(), pcm, pcm + bytes / 2);
    const int32_t packetBytes = CodecPcmBytes(codec);
    // At 8000 Hz a 20 ms packet needs 320 bytes and each step adds 160, so every second step sends
    // one.
    if (packetBytes <= 0 || static_cast<int32_t>(queue_.size() * 2) < packetBytes) return;
    CAudioPacketPCM frame;
    if (frame.SetPcmForCodec(codec, queue_.data(), packetBytes)) SendWaveMix(frame);
    // These samples are removed even if the frame could not be built, so the queue does not grow.
    queue_.erase(queue_.begin(), queue_.begin() + packetBytes / 2);
}

void CCallPlayWave::DrainQueue(int32_t codec) {
    const int32_t packetBytes = CodecPcmBytes(codec);
    // Less than a packet stays queued for a later mix to complete, unless it was made for another
    // codec.
    if (queueCodec_ != codec || packetBytes <= 0 || static_cast<int32_t>(queue_.size() * 2) < packetBytes) {
        if (queueCodec_ != codec) queue_.clear();
        return;
    }
    EncodeAndSend(codec, queue_.data(), packetBytes);
    queue_.erase(queue_.begin(), queue_.begin() + packetBytes / 2);
}
