// Hostile SDP bodies through the call-level reader: every query runs on whatever parses,
// an accepted crypto key is always exactly one 40-character key, an offer built from what
// was read is readable again, and the answer to the body as an offer has one line per
// offered line, no live line without a codec, and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/message/session_sdp.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s\ninput: %s\n", what, input.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CParserSDP parser;
    if (!parser.Parse(text.c_str())) return 0;
    CSysStringA addr, direction;
    parser.GetConnectionAddr(addr);
    parser.GetDirection(0, direction);
    parser.IsSendOnly();
    int port = -1;
    parser.GetAudioPort(0, port);
    parser.GetAudioPort(1, port);
    CCodecListSIP codecs;
    int te = -1;
    parser.GetAudioCodecs(0, codecs, te);
    if (codecs.GetCount() > kCodecCountSIP) Fail("codec list overflow", text);
    CCryptoMediaSIP audio, video;
    if (parser.GetAudioCrypto(0, audio) && audio.GetRemoteKey().GetLength() != 40)
        Fail("bad audio key", text);
    if (parser.GetVideoCrypto(0, video) && video.GetRemoteKey().GetLength() != 40)
        Fail("bad video key", text);
    CVideoCodecSDP table;
    parser.GetVideoCodecs(table);
    if (table.GetCount() > CVideoCodecSDP::kSlots) Fail("video table overflow", text);

    // Answer with what was read.
    CCryptoMediaSIP localAudio, localVideo;
    localAudio.CopyRemote(audio);
    localVideo.CopyRemote(video);
    CSessionSDP session;
    CSysStringA body;
    if (!codecs.HasCodecs()) codecs.SetDigits("8");
    if (!session.BuildCallSDP("fuzz", direction.GetText(), "", "127.0.0.1", "127.0.0.1", 4000, 4002, codecs,
                              table, localAudio, localVideo, body))
        Fail("answer not built", text);
    CParserSDP again;
    if (!again.Parse(body.GetText())) Fail("own offer not readable", body.GetText());

    // The body as an offer to answer.
    for (int i = 0; i < parser.GetMediaCount(); ++i) {
        CMediaLineSDP line;
        if (!parser.GetMediaLine(i, line)) Fail("media line not read", text);
        CCodecListSIP lineCodecs;
        int lineTe = -1;
        parser.GetLineCodecs(i, lineCodecs, lineTe);
        CSysStringA encoding;
        parser.GetLineRtpmap(i, 107, encoding);
    }
    CCodecListSIP mine;
    mine.SetDigits("8532");
    CCryptoMediaSIP crypto;
    CAnswerSDP answer;
    CSessionSDP answering;
    CSysStringA reply;
    const bool built = answering.BuildAnswerSDP(parser, "fuzz", direction.GetText(), "127.0.0.1", "127.0.0.1",
                                                4000, mine, crypto, reply, answer);
    if (built != (answer.result == CAnswerResultSDP::kBuilt)) Fail("answer result disagrees", text);
    if (!built) {
        if (!reply.IsEmpty() || answer.line != -1) Fail("failed answer left a body", text);
        return 0;
    }
    CParserSDP read;
    if (!read.Parse(reply.GetText())) Fail("own answer not readable", reply.GetText());
    if (read.GetMediaCount() != parser.GetMediaCount()) Fail("answer line count differs", reply.GetText());
    int live = 0;
    for (int i = 0; i < read.GetMediaCount(); ++i) {
        CMediaLineSDP line;
        read.GetMediaLine(i, line);
        if (line.port == 0) continue;
        ++live;
        CCodecListSIP got;
        int gotTe = -1;
        read.GetLineCodecs(i, got, gotTe);
        if (!got.HasCodecs()) Fail("live answer line without a codec", reply.GetText());
    }
    if (live != 1 || !answer.codecs.HasCodecs()) Fail("answer without its one live line", reply.GetText());
    return 0;
}
