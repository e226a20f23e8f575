/*
 * Maps video codec ids and picture size codes to their SDP texts, and keeps a table of codecs with
 * the picture sizes listed for each. The table is one flat array: payload types, then codec ids,
 * then a run of size codes per slot. A codec needs its slot from AddSlot before its fmtp text can
 * be parsed, and building the text reads the same size cells back.
 */
#include "sip/message/video_codec.h"

#include <string_view>

#include "sip/message/text_arena.h"

namespace {

struct VideoCodec {
    int payloadType;
    const char* rtpmap;
};

constexpr VideoCodec kVideo[kVideoCodecCountSDP] = {
    {34, "H263/90000"}, {115, "H263-1998/90000"}, {96, "VP8/90000"}, {99, "H264/90000"}};

constexpr const char* kSizes[kPictureSizeCountSDP] = {"SQCIF", "QCIF",  "SCIF", "SIF", "CIF", "SIF4",
                                                      "CIF4",  "CIF16", "DCIF", "VGA", "QVGA"};

}  // namespace

int VideoPayloadTypeSDP(int id) {
    return id >= 0 && id < kVideoCodecCountSDP ? kVideo[id].payloadType : -1;
}
const char* VideoRtpmapSDP(int id) {
    return id >= 0 && id < kVideoCodecCountSDP ? kVideo[id].rtpmap : "";
}
const char* PictureSizeNameSDP(int code) {
    return code >= 0 && code < kPictureSizeCountSDP ? kSizes[code] : "";
}

void CVideoCodecSDP::Reset() {
    // -1 marks an empty cell because 0 is a real value: codec id 0 is H263 and size code 0 is
    // SQCIF.
    for (auto& c : cells_) c = -1;
}

int CVideoCodecSDP::GetCount() const {
    // Slots fill from the front, so the first negative payload type ends the count and is the slot
    // AddSlot takes next.
    int n = 0;
    while (n < kSlots && cells_[n] >= 0) ++n;
    return n;
}

bool CVideoCodecSDP::AddSlot(int payloadType, int codecId) {
    const int slot = GetCount();
    if (slot >= kSlots) return false;
    cells_[slot] = payloadType;
    cells_[kSlots + slot] = codecId;
    return true;
}

int CVideoCodecSDP::FindCodec(int codecId) const {
    for (int slot = 0; slot < kSlots; ++slot)
        if (cells_[slot] >= 0 && cells_[kSlots + slot] == codecId) return slot;
    return -1;
}

bool ParseVideoFmtpSDP(CVideoCodecSDP& table, int codecId, const char* fmtp) {
    const int slot = table.FindCodec(codecId);
    if (slot < 0) return false;
    int32_t* sizes = table.cells_ + 2 * CVideoCodecSDP::kSlots + slot * CVideoCodecSDP::kSizeCells;
    // Clearing first means a null or empty fmtp leaves the codec with no sizes.
    for (int i = 0; i < CVideoCodecSDP::kSizeCells; ++i) sizes[i] = -1;
    int n = 0;
    std::string_view rest(fmtp ? fmtp : "");
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        std::string_view token = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        // What follows "=" is ignored: "QCIF=2;CIF=1" stores codes 1 and 4.
        const std::string_view name = TrimViewSIP(token.substr(0, token.find('=')));
        for (int code = 0; code < kPictureSizeCountSDP; ++code) {
            if (EqualNoCaseSIP(name, kSizes[code])) {
                // Ten sizes at most: the eleventh cell stays free.
                if (n < CVideoCodecSDP::kSizeCells - 1) sizes[n++] = code;
                break;
            }
        }
    }
    return true;
}

void BuildVideoFmtpSDP(const CVideoCodecSDP& table, int codecId, CSysStringA& out) {
    out.Empty();
    const int slot = table.FindCodec(codecId);
    if (slot < 0 || table.Size(slot, 0) < 0) return;
    CSysStringA text;
    text.Format("%d ", table.PayloadType(slot));
    // With payload type 34, codes 1 and 4 give "34 QCIF=1;CIF=1".
    for (int i = 0; i < CVideoCodecSDP::kSizeCells - 1 && table.Size(slot, i) >= 0; ++i) {
        if (i) text.Append(";");
        text.Append(PictureSizeNameSDP(table.Size(slot, i)));
        text.Append("=1");
    }
    out = text;
}
