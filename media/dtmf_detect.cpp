#include "media/dtmf_detect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/codec_table.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Goertzel bins of N = 205 at 8000 Hz: rows near 697, 770, 852, 941 Hz, columns near
// 1209, 1336, 1477, 1633 Hz.
constexpr int32_t kRowBins[4] = {18, 20, 22, 24};
constexpr int32_t kColumnBins[4] = {31, 34, 38, 42};
// Row x column to the event code; the fourth column is A-D.
constexpr int32_t kEvents[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};
// Frames since a candidate before the first one: a key pressed right after detection
// starts is reported too.
constexpr int32_t kNoCandidateYet = 1000;

double BinPower(const int16_t* x, int32_t n, int32_t k) {
    const double c = 2.0 * std::cos(kTwoPi * k / CDetectInBandDTMF::kGoertzelSamples);
    double s1 = 0, s2 = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace

CDetectInBandDTMF::CDetectInBandDTMF() {
    Reset();
}

void CDetectInBandDTMF::Reset() {
    std::memset(line_, 0, sizeof line_);
    writeSlot_ = readSlot_ = 0;
    previous_ = -1;
    for (uint8_t& s : states_) s = kSlotTone;  // the first 40 ms leave as silence
    framesSinceCandidate_ = kNoCandidateYet;
}

int32_t CDetectInBandDTMF::AnalyseBlock(const int16_t* block) {
    int32_t rows = 0, columns = 0, row = -1, column = -1;
    for (int32_t i = 0; i < 4; ++i) {
        if (BinPower(block, kGoertzelSamples, kRowBins[i]) >= kPowerThreshold) {
            ++rows;
            row = i;
        }
        if (BinPower(block, kGoertzelSamples, kColumnBins[i]) >= kPowerThreshold) {
            ++columns;
            column = i;
        }
    }
    if (rows != 1 || columns != 1) return -1;
    const int32_t event = kEvents[row][column];
    return event <= 11 ? event : -1;
}

bool CDetectInBandDTMF::Step(CAudioPacketPCM* frame, CAudioPacketPCM& delayed, int32_t& digit) {
    digit = -1;
    // The delay line moves only with audio: a step without a frame keeps its place.
    if (!frame) return false;
    const int16_t* pcm = nullptr;
    int32_t bytes = 0, rate = -1;
    if (!frame->GetPcmNative(&pcm, &bytes, &rate)) return false;
    int16_t in[kSlotSamples] = {};
    if (rate == kRate8K) {
        std::memcpy(in, pcm, static_cast<std::size_t>(std::min<int32_t>(bytes, sizeof in)));
    } else {
        const int32_t outBytes = ConvertSampleCount(bytes, rate, kRate8K);
        if (outBytes > static_cast<int32_t>(sizeof in)) return false;
        inConverter_.ConvertRate(rate, kRate8K, pcm, bytes, in);
    }

    // Output first: the slot about to be overwritten holds the frame of 40 ms ago.
    const uint8_t state = states_[readSlot_];
    states_[readSlot_] = kSlotOutput;
    int16_t* slot = line_ + readSlot_ * kSlotSamples;
    bool out = false;
    delayed.SetConverter(&outConverter_);
    if (state == kSlotTone) {
        delayed.Reset();
        delayed.SetSilenceMs(10);
        out = true;
    } else if (state == kSlotClean) {
        delayed.ClearSilence();
        out = delayed.SetPcm8k(slot, kSlotSamples * 2);
    }
    readSlot_ = (readSlot_ + 1) % kSlots;
    if (framesSinceCandidate_ < kNoCandidateYet) ++framesSinceCandidate_;

    std::memcpy(line_ + writeSlot_ * kSlotSamples, in, sizeof in);
    if (++writeSlot_ < kSlots) return out;
    writeSlot_ = 0;
    const int32_t event = AnalyseBlock(line_);
    if (event < 0) {
        for (uint8_t& s : states_) s = kSlotClean;
        previous_ = -1;
        return out;
    }
    for (uint8_t& s : states_) s = kSlotTone;
    if (event != previous_) {
        previous_ = event;
        return out;
    }
    // Two blocks in a row: a candidate. A key held down keeps making candidates close
    // together and is reported once.
    previous_ = -1;
    if (framesSinceCandidate_ > kRepeatFrames) digit = event;
    framesSinceCandidate_ = 0;
    return out;
}
