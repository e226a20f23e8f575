// Hostile SIP text through the message object: whatever parses is read through every
// getter, built back into text, and what we build must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/message/msg_sip.h"
#include "sip/message/request_builders.h"
#include "sip/message/text_arena.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s\ninput: %s\n", what, input.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTextArenaScopeSIP* arena = new CTextArenaScopeSIP();
    arena->Reset();
    const std::string text(reinterpret_cast<const char*>(data), size);
    CMsgSIP msg;
    if (!msg.ParseText(text.data(), text.size())) return 0;
    CSysStringA s, a, b, c, d;
    CSysStringList l1, l2;
    uint32_t n = 0;
    msg.GetRequestUriUser(s);
    msg.GetCSeqNumber(s, n);
    msg.GetToHost(s);
    msg.GetToUser(s);
    msg.GetContactUser(s);
    msg.GetContactExpires();
    msg.IsContactExpiresZero();
    msg.GetExpires();
    msg.CheckAccept(s);
    msg.GetAuthorization(s, a, b, c, d);
    msg.GetChallenge(s, a, b, c);
    msg.GetOtherHeaders(l1, l2);
    CCodecListSIP codecs;
    int te = -1;
    msg.GetRemoteCodecsSDP(codecs, te);
    CCryptoMediaSIP audio, video;
    msg.GetRemoteCryptoSDP(audio, video);
    msg.BuildChallenge("nonce", s);

    int status = 0;
    msg.CheckReceived(status, s);
    std::string bytes;
    msg.GetBody(bytes);

    // Values borrowed from the received text stay valid in a copy that outlives the message.
    CMsgSIP* original = new CMsgSIP(msg);
    const CMsgSIP detached = original->DetachedCopy();
    delete original;
    CSysStringList vias;
    detached.GetVias(vias);
    detached.GetTo(s);
    detached.GetFrom(s);

    CMsgSIP response;
    BuildRegisterResponseSIP(msg, 200, "OK", "", "tag", 60, response);
    CSysStringA built;
    if (response.BuildText(built)) {
        CMsgSIP again;
        if (!again.ParseText(built.GetText())) Fail("own response does not parse", built.GetText());
    }
    if (msg.BuildText(built)) {
        CMsgSIP again;
        if (!again.ParseText(built.GetText())) Fail("own message does not parse", built.GetText());
    }
    // The byte form keeps a body whole, zero bytes and all.
    std::string out;
    if (msg.BuildText(out)) {
        CMsgSIP again;
        if (!again.ParseText(out.data(), out.size())) Fail("own bytes do not parse", out);
        std::string back;
        again.GetBody(back);
        CSysStringA type;
        msg.GetContentType(type);
        if (!type.ContainsNoCase("multipart") && back != bytes) Fail("body changed", out);
    }
    return 0;
}
