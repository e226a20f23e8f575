/*
 * Keeps codec preferences in a fixed array of ten entries, beside a table that gives each codec
 * index its payload type and SDP texts. Entries are made by Add or copied from another list; Add
 * checks the index and drops an older entry with the same one. The other methods rely on this when
 * they index the table without a check and append without testing for room. Digit strings,
 * matching and SDP lines all follow the array's order.
 */
#include "sip/message/codec_list.h"

#include <cstring>
#include <initializer_list>

#include "media/codec_table.h"

namespace {

struct CodecSdp {
    int payloadType;
    const char* rtpmap;
    const char* fmtp;
};

// A row's position is its codec index and also its digit in the host's strings, so rows must not
// be reordered. An fmtp text begins with the payload type of its row, and the two must change
// together.
constexpr CodecSdp kCodecs[kCodecCountSIP] = {
    {3, "GSM/8000", ""},
    {98, "iLBC/8000", ""},
    {8, "PCMA/8000", ""},
    {0, "PCMU/8000", ""},
    {18, "G729/8000", "18 annexb=no"},
    {9, "G722/8000", ""},
    {107, "opus/48000/2", "107 maxplaybackrate=12000; stereo=0; sprop-stereo=0; useinbandfec=0"},
    {107, "opus/48000/2", "107 maxplaybackrate=16000; stereo=0; sprop-stereo=0; useinbandfec=0"},
    {107, "opus/48000/2", "107 maxplaybackrate=24000; stereo=0; sprop-stereo=0; useinbandfec=0"},
    {107, "opus/48000/2", "107 maxplaybackrate=48000; stereo=0; sprop-stereo=0; useinbandfec=0"},
};

bool ValidIndex(int index) {
    return index >= 0 && index < kCodecCountSIP;
}

}  // namespace

int CodecPayloadTypeSIP(int index) {
    return ValidIndex(index) ? kCodecs[index].payloadType : -1;
}
const char* CodecRtpmapSIP(int index) {
    return ValidIndex(index) ? kCodecs[index].rtpmap : "";
}
const char* CodecFmtpSIP(int index) {
    return ValidIndex(index) ? kCodecs[index].fmtp : "";
}

void CCodecListSIP::RemoveIndex(int index) {
    int kept = 0;
    // Compacts in place: kept never runs ahead of i, so no entry is overwritten before it is read.
    for (int i = 0; i < count_; ++i)
        if (entries_[i].index != index) entries_[kept++] = entries_[i];
    count_ = kept;
}

void CCodecListSIP::Add(int index, int payloadType) {
    // Every list is built here, so a codec this build cannot run never enters one: not in
    // the host's digits, not from a peer's offer or answer, not in what we offer.
    if (!ValidIndex(index) || !CodecIsAvailable(index)) return;
    // Removing first leaves at most nine entries, so the append always fits. Adding 8 to the list
    // 8, 5 gives 5, 8.
    RemoveIndex(index);
    entries_[count_++] = Entry{index, payloadType};
}

void CCodecListSIP::RemoveOpus() {
    int kept = 0;
    for (int i = 0; i < count_; ++i)
        if (!IsOpusCodecSIP(entries_[i].index)) entries_[kept++] = entries_[i];
    count_ = kept;
}

bool CCodecListSIP::Contains(int index) const {
    for (int i = 0; i < count_; ++i)
        if (entries_[i].index == index) return true;
    return false;
}

void CCodecListSIP::SetDigits(const char* digits) {
    if (!digits || !*digits) {
        Clear();
        for (int index : {5, 7, 3, 2, 0, 1, 4}) Add(index, kCodecs[index].payloadType);
        return;
    }
    // The limit counts characters, not accepted digits, so a comma uses up one of the ten places.
    // A repeated digit counts at its last place: "858" gives 5, 8 when both codecs are available.
    for (int i = 0; i < 10 && digits[i]; ++i) {
        const char c = digits[i];
        if (c >= '0' && c <= '9') Add(c - '0', kCodecs[c - '0'].payloadType);
    }
}

void CCodecListSIP::GetDigits(CSysStringA& out) const {
    // Ten one-character indexes and the terminator fill this buffer exactly.
    char text[kCodecCountSIP + 1];
    for (int i = 0; i < count_; ++i) text[i] = static_cast<char>('0' + entries_[i].index);
    text[count_] = 0;
    out.AssignText(text);
}

void CCodecListSIP::Assign(const CCodecListSIP& other) {
    std::memcpy(entries_, other.entries_, sizeof entries_);
    count_ = other.count_;
    opusIndex_ = other.opusIndex_;
}

bool CCodecListSIP::GetAt(int i, int& index, int& payloadType) const {
    if (i < 0 || i >= count_) return false;
    index = entries_[i].index;
    payloadType = entries_[i].payloadType;
    return true;
}

bool CCodecListSIP::MatchRemote(const CCodecListSIP& remote) {
    // The own codecs are noted as flags before the list is cleared and rebuilt. With 7, 2 here and
    // 9 (payload type 111), 3, 2 from the remote, the result is 9 with 111, then 2. The return
    // value is true even when nothing matched, so callers must look at HasCodecs for that.
    bool mine[kCodecCountSIP] = {};
    bool opus = false;
    for (int i = 0; i < count_; ++i) {
        mine[entries_[i].index] = true;
        opus = opus || IsOpusCodecSIP(entries_[i].index);
    }
    // Copy first: the remote may be this list.
    const CCodecListSIP theirs(remote);
    Clear();
    for (int i = 0; i < theirs.count_; ++i) {
        const Entry& e = theirs.entries_[i];
        if (IsOpusCodecSIP(e.index) ? opus : mine[e.index]) Add(e.index, e.payloadType);
    }
    return true;
}

int CCodecListSIP::GetSdpLines(CSysStringA (&payloads)[kCodecCountSIP],
                               CSysStringA (&rtpmaps)[kCodecCountSIP],
                               CSysStringA (&fmtps)[kCodecCountSIP]) const {
    int n = 0;
    bool opusTaken = false;
    for (int i = 0; i < count_; ++i) {
        const int index = entries_[i].index;
        // The Opus rows share one payload type, so a second one would repeat its number among the
        // lines. The first in the list decides the rate: 9, 7, 8 gives the lines of 9 and 8.
        if (IsOpusCodecSIP(index)) {
            if (opusTaken) continue;
            opusTaken = true;
        }
        payloads[n] = CSysStringA(kCodecs[index].payloadType);
        rtpmaps[n].AssignText(kCodecs[index].rtpmap);
        fmtps[n].AssignText(kCodecs[index].fmtp);
        ++n;
    }
    // Clears the unused slots, so arrays used before keep no old lines past n.
    for (int i = n; i < kCodecCountSIP; ++i) {
        payloads[i].Empty();
        rtpmaps[i].Empty();
        fmtps[i].Empty();
    }
    return n;
}

void NormalizeCodecDigitsSIP(const char* digits, CSysStringA& out) {
    if (!digits || !*digits) {
        out.AssignText("8532");
        return;
    }
    // The default applies only to null or empty input; "014" loses all its digits and comes out
    // empty.
    CSysStringA text(digits);
    text.RemoveChar('0');
    text.RemoveChar('1');
    text.RemoveChar('4');
    out = text;
}
