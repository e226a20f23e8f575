// Parse rates of the SIP text codec (URIs and header values), each beside libosip2 parsing
// the same texts in the same run. Prints "name: value unit" lines.
extern "C" {
#include <osipparser2/osip_parser.h>
}

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sip/message/header_codec.h"
#include "sip/message/uri_codec.h"

namespace {

constexpr int kParses = 200000;
constexpr int kRounds = 5;
// Our arena is dropped this often, as a dispatcher drops it between messages.
constexpr int kResetEvery = 64;

CTextArenaScopeSIP* g_scope;

// Nanoseconds per parse: best of several rounds, the two sides interleaved so that a busy
// neighbour on the machine hits both alike.
std::pair<double, double> Measure(const std::function<bool(int)>& ours,
                                  const std::function<bool(int)>& osip) {
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const auto& f = side == 0 ? ours : osip;
            int failures = 0;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kParses; ++i) {
                if (side == 0 && i % kResetEvery == 0) g_scope->Reset();
                failures += f(i) ? 0 : 1;
            }
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                kParses;
            if (failures) std::fprintf(stderr, "warning: %d failed parses on side %d\n", failures, side);
            if (ns < best[side]) best[side] = ns;
        }
    }
    return {best[0], best[1]};
}

void Report(const char* name, const std::pair<double, double>& r) {
    std::printf("%s: %.1f ns/parse  libosip2: %.1f ns/parse  ratio: %.2f\n", name, r.first, r.second,
                r.first / r.second);
}

// Parses one header value with one of our tree handlers into a fresh tree.
bool Ours(int (*parse)(CTextTreeSIP*, const char*, CTextMsgSIP*), const char* value) {
    CTextMsgSIP h;
    CTextTreeSIP* tree;
    return InitTextTreeSIP(&tree, &h) == 0 && parse(tree, value, &h) == 0;
}

#define OSIP_PARSE(type, value)                               \
    [&](int) {                                                \
        osip_##type##_t* hdr = nullptr;                       \
        if (osip_##type##_init(&hdr) != 0) return false;      \
        const bool ok = osip_##type##_parse(hdr, value) == 0; \
        osip_##type##_free(hdr);                              \
        return ok;                                            \
    }

}  // namespace

int main() {
    parser_init();
    CTextArenaScopeSIP scope;
    g_scope = &scope;

    const std::vector<std::string> uris = {
        "sip:alice@atlanta.com",
        "sip:alice:secret@atlanta.com:5060;transport=tcp;lr",
        "sips:+15550100@carrier.example.net;user=phone?subject=project%20x&priority=urgent",
        "sip:bob@[2001:db8::1]:5070;maddr=10.0.0.1",
    };
    auto uriOurs = [&](int i) {
        CTextMsgSIP h;
        CTextUriSIP* uri;
        return InitUriSIP(&uri, &h) == 0 && ParseUriTextSIP(uri, uris[i % uris.size()].c_str(), &h) == 0;
    };
    auto uriOsip = [&](int i) {
        osip_uri_t* uri = nullptr;
        if (osip_uri_init(&uri) != 0) return false;
        const bool ok = osip_uri_parse(uri, uris[i % uris.size()].c_str()) == 0;
        osip_uri_free(uri);
        return ok;
    };
    Report("uri_parse", Measure(uriOurs, uriOsip));

    struct Header {
        const char* name;
        int (*ours)(CTextTreeSIP*, const char*, CTextMsgSIP*);
        const char* value;
    };
    const Header from{"from_parse", ParseFromSIP,
                      "\"Alice Smith\" <sip:alice@atlanta.com;transport=udp>;tag=1928301774"};
    const Header contact{"contact_parse", ParseContactSIP,
                         "<sip:alice@192.0.2.4:5060;transport=udp>;expires=3600;q=0.7"};
    const Header via{"via_parse", ParseViaHeaderSIP,
                     "SIP/2.0/UDP pc33.atlanta.com:5060;branch=z9hG4bK776asdhds;rport;received=192.0.2.1"};
    const Header callId{"call_id_parse", ParseCallIdSIP, "a84b4c76e66710@pc33.atlanta.com"};
    const Header cseq{"cseq_parse", ParseCSeqSIP, "314159 INVITE"};
    const Header ctype{"content_type_parse", ParseContentTypeSIP,
                       "multipart/mixed;boundary=unique-boundary-1"};
    const Header www{"www_authenticate_parse", ParseWwwAuthenticateSIP,
                     "Digest realm=\"atlanta.com\", domain=\"sip:ss1.carrier.com\", qop=\"auth\", "
                     "nonce=\"f84f1cec41e6cbe5aea9c8e88d359\", opaque=\"\", stale=FALSE, algorithm=MD5"};
    const Header auth{
        "authorization_parse", ParseAuthorizationSIP,
        "Digest username=\"Alice\", realm=\"atlanta.com\", nonce=\"84a4cc6f3082121f32b42a2187831a9e\", "
        "uri=\"sip:alice@atlanta.com\", response=\"7587245234b3434cc3412213e5f113a5432\", algorithm=MD5, "
        "cnonce=\"0a4f113b\", qop=auth, nc=00000001"};

    Report(from.name,
           Measure([&](int) { return Ours(from.ours, from.value); }, OSIP_PARSE(from, from.value)));
    Report(contact.name, Measure([&](int) { return Ours(contact.ours, contact.value); },
                                 OSIP_PARSE(contact, contact.value)));
    Report(via.name, Measure([&](int) { return Ours(via.ours, via.value); }, OSIP_PARSE(via, via.value)));
    Report(callId.name,
           Measure([&](int) { return Ours(callId.ours, callId.value); }, OSIP_PARSE(call_id, callId.value)));
    Report(cseq.name,
           Measure([&](int) { return Ours(cseq.ours, cseq.value); }, OSIP_PARSE(cseq, cseq.value)));
    Report(ctype.name, Measure([&](int) { return Ours(ctype.ours, ctype.value); },
                               OSIP_PARSE(content_type, ctype.value)));
    Report(www.name,
           Measure([&](int) { return Ours(www.ours, www.value); }, OSIP_PARSE(www_authenticate, www.value)));
    Report(auth.name,
           Measure([&](int) { return Ours(auth.ours, auth.value); }, OSIP_PARSE(authorization, auth.value)));
    return 0;
}
