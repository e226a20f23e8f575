#pragma once
// Wave playback of a call: a player with one or more waves, each with a position, a level
// and a loop flag, advanced 10 ms per media step. One wave at level 0 sends the wave's
// shared packets; a level or a mix is encoded for the call. A player that registers with
// option 0 stops the caller's audio reaching the AI peer while it plays.
//
// Level L scales by 1 + L/100 with saturation: -100 is silent, 100 doubles.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "media/codec_set.h"
#include "media/rate_converter.h"

class CAudioPacketPCM;
class CMediaWave;
class CCallPlayWave;

// A media thread's hold on a wave, shared by the players of that thread that play it.
struct CThreadWaveEntry {
    CMediaWave* wave = nullptr;
    std::atomic<int32_t> refs{0};
};

// The wave tables of one media thread: its wave entries and its registered players.
class CMediaWaveThread {
  public:
    CThreadWaveEntry* FindOrAdd(CMediaWave* wave);
    void AddPlayer(CCallPlayWave* player);
    void RemovePlayer(CCallPlayWave* player);
    // One 10 ms step of every registered player, then entries nobody holds are dropped.
    void Step();
    std::size_t GetEntryCount() const { return entries_.size(); }
    std::size_t GetPlayerCount() const { return players_.size(); }

  private:
    std::unordered_map<CMediaWave*, std::unique_ptr<CThreadWaveEntry>> entries_;
    std::vector<CCallPlayWave*> players_;
    bool stepping_ = false;
};

class CMediaPlayWave {
  public:
    virtual ~CMediaPlayWave() = default;
};

class CCallPlayWave : public CMediaPlayWave {
  public:
    static constexpr int32_t kMaxLevel = 100;

    CCallPlayWave() = default;
    ~CCallPlayWave() override;

    // ---- messages of the call's media thread ----
    // Starts a wave (an entry it has already keeps its loop flag); false when the wave
    // was playing already, so no new use was taken.
    bool PlayWaveEntry(CMediaWaveThread& thread, CMediaWave* wave, bool loop, int32_t startMs);
    // One wave, or every wave (null); each removed entry gives its use back.
    void StopWaveEntries(CMediaWaveThread* thread, CMediaWave* wave);
    void RewindWaveEntries(CMediaWave* wave);
    void SetWaveLevel(CMediaWave* wave, int32_t level);
    void SetWaveOption(int32_t option) { option_ = option; }
    int32_t GetWaveOption() const { return option_; }
    bool IsPlayerRegistered() const { return registered_; }
    std::size_t GetWaveCount() const { return entries_.size(); }
    // Position and level of a playing wave (-2 when it is not playing; tests).
    int32_t GetWavePosition(CMediaWave* wave) const;
    int32_t GetWaveLevel(CMediaWave* wave) const;

    // One 10 ms step (the thread's table calls it).
    void StepPlayer(CMediaWaveThread& thread);

  protected:
    // Wave ended and removed (release: its use goes back) or restarted by looping.
    virtual void OnWavePlayed(CMediaWave* wave, bool release) = 0;
    // A wave removed without being played out: its use goes back.
    virtual void OnWaveReleased(CMediaWave* wave) = 0;
    // The send codec, -1 without one.
    virtual int32_t GetPlayCodec() const = 0;
    // An encoded packet of the send codec; `pcm` its audio for the recorder, or null.
    virtual void SendWavePacket(const uint8_t* bytes, int32_t length, CAudioPacketPCM* pcm) = 0;
    // A mixed PCM packet, encoded for the call.
    virtual void SendWaveMix(CAudioPacketPCM& frame) = 0;
    // Registered with option 0: the caller's audio skips the pipe.
    virtual void OnPlayerRegistered(bool registered, int32_t option) = 0;
    // Whether the recorder wants the audio of cached packets.
    virtual bool WantsWavePcm() const = 0;

  private:
    struct Entry {
        CThreadWaveEntry* held = nullptr;
        bool loop = false;
        bool active = true;
        bool restart = false;
        int32_t positionMs = 0;
        int32_t level = 0;
    };

    void Register(CMediaWaveThread& thread, bool on);
    void Advance(Entry& e);
    // Removes entries that ended (reported played) and unregisters when none is left.
    void RemoveEnded(CMediaWaveThread& thread);
    void SendOne(Entry& e, int32_t codec);
    void StepMix(int32_t codec);
    void DrainQueue(int32_t codec);
    bool EncodeAndSend(int32_t codec, const int16_t* pcm, int32_t bytes);

    std::vector<Entry> entries_;
    bool registered_ = false;
    int32_t option_ = 0;
    CCodecSet encoder_;
    KezWebRTC::CKezConvertCOMM converter_;
    std::vector<int16_t> queue_;  // mixed PCM at the send codec's rate
    int32_t queueCodec_ = -1;
    std::vector<int16_t> scratch_;
};

// Applies a level to samples: 1 + L/100, saturated.
void ApplyWaveLevel(const int16_t* in, int32_t samples, int32_t level, int16_t* out);
