// The SIP message layer beside libosip2 doing the same work on the same texts in the same
// run. First the path the server takes: a received INVITE, 200 OK, REGISTER and BYE read
// into a message object (CMsgSIP::ParseText, the thread arena dropped after every message
// as the receive thread does) against osip_message_parse plus osip_message_free; then the
// send path, a message object printed from its fields (CMsgSIP::BuildText) against libosip2
// filling a message from the same header texts and printing it; then a 3000-Via message, to
// show printing grows linearly; then forwarding, a received message read, its routing
// fields taken out and the message printed again, against libosip2 doing the same. Last,
// the text codec alone (URIs, header values and message trees), which the real path
// includes. Every figure is the median of interleaved rounds, with the spread of the
// ratio over the rounds beside it. An argument picks sections: "receive", "send", "vias",
// "forward", "codec", "tree" (all by default). Prints "name: value unit" lines.
extern "C" {
#include <osipparser2/osip_parser.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_timing.h"
#include "sip/message/header_codec.h"
#include "sip/message/msg_sip.h"
#include "sip/message/sip_message_codec.h"
#include "sip/message/uri_codec.h"

namespace {

constexpr int kParses = 200000;
constexpr int kRounds = 7;
// Our arena is dropped this often, as a dispatcher drops it between messages.
constexpr int kResetEvery = 64;

CTextArenaScopeSIP* g_scope;

// Per-round nanoseconds of each side; the rounds interleave the two sides so that a busy
// neighbour on the machine hits both alike.
struct Rounds {
    std::vector<double> ours, ref;
    double Ours() const { return kezbench::SpreadOf(ours).median; }
    double Ref() const { return kezbench::SpreadOf(ref).median; }
    // The median of the per-round speeds: each round's two sides ran back to back.
    double Speed() const { return kezbench::SpreadOf(Speeds()).median; }
    // How many times faster ours is than the reference, round by round.
    std::vector<double> Speeds() const {
        std::vector<double> v;
        for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) v.push_back(ref[i] / ours[i]);
        return v;
    }
};

Rounds Measure(const std::function<bool(int)>& ours, const std::function<bool(int)>& osip) {
    Rounds r;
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
            (side == 0 ? r.ours : r.ref).push_back(ns);
        }
    }
    return r;
}

void Report(const char* name, const Rounds& r) {
    std::printf("%s: %.1f ns/parse  libosip2: %.1f ns/parse  ratio: %.2f\n", name, r.Ours(), r.Ref(),
                1 / r.Speed());
    kezbench::PrintSpread(name, r.Speeds(), "x speed");
}

// Parses one header value with one of our tree handlers into a fresh tree.
bool Ours(int (*parse)(CTextTreeSIP*, const char*, CTextMsgSIP*), const char* value) {
    CTextMsgSIP h;
    CTextTreeSIP* tree;
    return InitTextTreeSIP(&tree, &h) == 0 && parse(tree, value, &h) == 0;
}

// Whole messages in a second on one core (one thread), ours beside libosip2's.
void ReportRate(const char* name, const Rounds& r) {
    const double ours = 1e9 / r.Ours(), osip = 1e9 / r.Ref();
    std::printf("%s: %.0f msg/s  libosip2: %.0f msg/s  ratio: %.2f\n", name, ours, osip, r.Speed());
    kezbench::PrintSpread(name, r.Speeds(), "x speed");
}

// A realistic call: INVITE and its 200 OK with SDP, then a REGISTER and a BYE.
std::vector<std::string> MessageCorpus() {
    const std::string sdp =
        "v=0\r\no=- 3781823 3781823 IN IP4 192.0.2.10\r\ns=Kez\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 8 0 9 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:9 G722/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n"
        "a=sendrecv\r\n";
    const std::string len = std::to_string(sdp.size());
    return {
        "INVITE sip:101@pbx.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK3a1c9e2f77b4;rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: \"Alice\" <sip:alice@example.com>;tag=8f3a21c4\r\n"
        "To: <sip:101@pbx.example.com>\r\n"
        "Call-ID: 5d2c7f4e19a04b2c@192.0.2.10\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
        "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, REFER, NOTIFY, MESSAGE\r\n"
        "Supported: replaces, timer\r\n"
        "User-Agent: Phone/1.0\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: " +
            len + "\r\n\r\n" + sdp,
        "SIP/2.0 200 OK\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK3a1c9e2f77b4;rport=5060;received=192.0.2.10\r\n"
        "Record-Route: <sip:pbx.example.com;lr>\r\n"
        "From: \"Alice\" <sip:alice@example.com>;tag=8f3a21c4\r\n"
        "To: <sip:101@pbx.example.com>;tag=77c0a9e1\r\n"
        "Call-ID: 5d2c7f4e19a04b2c@192.0.2.10\r\n"
        "CSeq: 1 INVITE\r\n"
        "Contact: <sip:101@198.51.100.5:5060>\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: " +
            len + "\r\n\r\n" + sdp,
        "REGISTER sip:example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK7e21aa90;rport\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:alice@example.com>;tag=1c9d2e\r\n"
        "To: <sip:alice@example.com>\r\n"
        "Call-ID: 9b1e44c2a7f3@192.0.2.10\r\n"
        "CSeq: 2 REGISTER\r\n"
        "Contact: <sip:alice@192.0.2.10:5060>;expires=3600\r\n"
        "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"5f2a9c1e\", "
        "uri=\"sip:example.com\", response=\"0a4f113b9c2d7e8f1a2b3c4d5e6f7a8b\", algorithm=MD5\r\n"
        "Expires: 3600\r\n"
        "Content-Length: 0\r\n\r\n",
        "BYE sip:101@198.51.100.5:5060 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK0d9c8b7a;rport\r\n"
        "Route: <sip:pbx.example.com;lr>\r\n"
        "Max-Forwards: 70\r\n"
        "From: \"Alice\" <sip:alice@example.com>;tag=8f3a21c4\r\n"
        "To: <sip:101@pbx.example.com>;tag=77c0a9e1\r\n"
        "Call-ID: 5d2c7f4e19a04b2c@192.0.2.10\r\n"
        "CSeq: 2 BYE\r\n"
        "Content-Length: 0\r\n\r\n",
    };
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

// libosip2 fills a message from header texts the way our packet fills its tree: each value
// through its header's own parser, then the whole message printed.
struct OsipFields {
    std::string method, uri, reason, body;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

OsipFields FieldsOf(const std::string& text) {
    OsipFields f;
    osip_message_t* msg = nullptr;
    osip_message_init(&msg);
    osip_message_parse(msg, text.data(), text.size());
    if (MSG_IS_REQUEST(msg)) {
        f.method = msg->sip_method;
        char* uri = nullptr;
        osip_uri_to_str(msg->req_uri, &uri);
        f.uri = uri;
        osip_free(uri);
    } else {
        f.status = msg->status_code;
        f.reason = msg->reason_phrase ? msg->reason_phrase : "";
    }
    // Every header line as written, name and value.
    size_t at = text.find("\r\n") + 2;
    for (;;) {
        const size_t end = text.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        f.headers.emplace_back(name, value);
        at = end + 2;
    }
    const size_t head = text.find("\r\n\r\n");
    f.body = text.substr(head + 4);
    osip_message_free(msg);
    return f;
}

bool OsipBuild(const OsipFields& f) {
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return false;
    if (f.status == 0) {
        osip_message_set_method(msg, osip_strdup(f.method.c_str()));
        osip_uri_t* uri = nullptr;
        osip_uri_init(&uri);
        osip_uri_parse(uri, f.uri.c_str());
        osip_message_set_uri(msg, uri);
    } else {
        osip_message_set_status_code(msg, f.status);
        osip_message_set_reason_phrase(msg, osip_strdup(f.reason.c_str()));
    }
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    for (const auto& [name, value] : f.headers) {
        if (name == "Content-Length") continue;
        // The header's own parser, as the message parse would choose it.
        std::string n(name), v(value);
        osip_message_set_multiple_header(msg, n.data(), v.data());
    }
    if (!f.body.empty()) osip_message_set_body(msg, f.body.data(), f.body.size());
    char* text = nullptr;
    size_t length = 0;
    const bool ok = osip_message_to_str(msg, &text, &length) == 0;
    osip_free(text);
    osip_message_free(msg);
    return ok;
}

// Speed of ours against the reference: how many times faster (above 1) or slower.
void ReportPath(const char* name, const Rounds& r) {
    std::printf("%s: %.0f ns/msg  libosip2: %.0f ns/msg  speed: %.2fx\n", name, r.Ours(), r.Ref(), r.Speed());
    kezbench::PrintSpread(name, r.Speeds(), "x speed");
}

// Rounds of `count` runs each, the two sides interleaved.
template <class Ours, class Ref>
Rounds MeasurePath(int count, Ours ours, Ref ref) {
    Rounds r;
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            int failures = 0;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < count; ++i) failures += (side == 0 ? ours(i) : ref(i)) ? 0 : 1;
            const double ns =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                count;
            if (failures) std::fprintf(stderr, "warning: %d failures on side %d\n", failures, side);
            (side == 0 ? r.ours : r.ref).push_back(ns);
        }
    }
    return r;
}

// A mix of messages: its rate on each side and the speed, from the per-message medians,
// and the spread of the mix's speed over the rounds.
void ReportMix(const char* name, const std::vector<Rounds>& parts, const char* note) {
    double ours = 0, osip = 0;
    std::vector<double> speeds(static_cast<size_t>(kRounds), 0.0), oursRound(speeds), refRound(speeds);
    for (const Rounds& r : parts) {
        ours += r.Ours();
        osip += r.Ref();
        for (size_t i = 0; i < speeds.size(); ++i) {
            oursRound[i] += r.ours[i];
            refRound[i] += r.ref[i];
        }
    }
    for (size_t i = 0; i < speeds.size(); ++i) speeds[i] = refRound[i] / oursRound[i];
    const double n = static_cast<double>(parts.size());
    std::printf("%s: %.0f msg/s  libosip2: %.0f msg/s  speed: %.2fx%s\n", name, 1e9 * n / ours,
                1e9 * n / osip, osip / ours, note);
    kezbench::PrintSpread(name, speeds, "x speed");
}

bool Wanted(int argc, char** argv, const char* section) {
    return argc < 2 || std::strstr(argv[1], section) != nullptr;
}

// Each message of the corpus through `ours` and `ref` (both called with the message's
// index), one "<prefix>_<kind>" row each, then the "<prefix>_mix" row.
template <class Ours, class Ref>
void PerMessage(const char* prefix, int count, Ours ours, Ref ref, const char* note = "") {
    const char* kinds[] = {"invite", "200_ok", "register", "bye"};
    std::vector<Rounds> parts;
    for (size_t k = 0; k < std::size(kinds); ++k) {
        const Rounds r = MeasurePath(
            count, [&](int) { return ours(k); }, [&](int) { return ref(k); });
        const std::string name = std::string(prefix) + "_" + kinds[k];
        ReportPath(name.c_str(), r);
        parts.push_back(r);
    }
    ReportMix((std::string(prefix) + "_mix").c_str(), parts, note);
}

bool OsipParseAndFree(const std::string& m) {
    osip_message_t* msg = nullptr;
    if (osip_message_init(&msg) != 0) return false;
    const bool ok = osip_message_parse(msg, m.data(), m.size()) == 0;
    osip_message_free(msg);
    return ok;
}

void ReceivePath(CTextArenaScopeSIP& scope) {
    const std::vector<std::string> messages = MessageCorpus();
    PerMessage(
        "receive", 100000,
        [&](size_t k) {
            bool ok;
            {
                CMsgSIP msg;
                ok = msg.ParseText(messages[k].data(), messages[k].size());
            }
            scope.Reset();
            return ok;
        },
        [&](size_t k) { return OsipParseAndFree(messages[k]); }, " (target 2x)");
}

// Sending: the fields of each received message printed anew, as a message the server
// fills and hands to its build thread.
void SendPath(CTextArenaScopeSIP& scope) {
    const std::vector<std::string> messages = MessageCorpus();
    std::vector<CMsgSIP> received(messages.size());
    std::vector<OsipFields> fields;
    for (size_t k = 0; k < messages.size(); ++k) {
        received[k].ParseText(messages[k].data(), messages[k].size());
        fields.push_back(FieldsOf(messages[k]));
    }
    scope.Reset();
    PerMessage(
        "send", 50000,
        [&](size_t k) {
            std::string text;
            const bool ok = received[k].BuildText(text);
            scope.Reset();
            return ok;
        },
        [&](size_t k) { return OsipBuild(fields[k]); });
}

// A long Via list: the cost per Via stays the same from 300 to 3000 when printing is
// linear.
void LongVias(CTextArenaScopeSIP& scope) {
    const std::vector<std::string> messages = MessageCorpus();
    double perVia[2] = {0, 0};
    const int sizes[2] = {300, 3000};
    for (int s = 0; s < 2; ++s) {
        CSysStringList vias;
        for (int i = 0; i < sizes[s]; ++i)
            vias.AddTail(("SIP/2.0/UDP proxy" + std::to_string(i) + ".example.com;branch=z9hG4bK" +
                          std::to_string(100000 + i))
                             .c_str());
        CMsgSIP msg;
        msg.ParseText(messages[3].data(), messages[3].size());
        msg.SetVias(vias);
        const int runs = s == 0 ? 200 : 20;
        const Rounds r = MeasurePath(
            runs,
            [&](int) {
                std::string text;
                const bool ok = msg.BuildText(text);
                scope.Reset();
                return ok;
            },
            [&](int) { return true; });
        perVia[s] = r.Ours() / sizes[s];
        std::printf("send_%d_vias: %.0f ns/msg  %.1f ns/via\n", sizes[s], r.Ours(), perVia[s]);
    }
    std::printf("via_growth: %.2f per-via cost at 3000 against 300 (1.00 is linear)\n",
                perVia[1] / perVia[0]);
}

// Forwarding: a received message read, the fields that route it taken out (the Vias, the
// Record-Routes, Call-ID, CSeq, the tags and the request URI), then the message printed
// again. libosip2 parses, reads the same fields from its structures (no text copies, which
// ours makes), marks the message changed and prints it, then frees it.
void ForwardPath(CTextArenaScopeSIP& scope) {
    const std::vector<std::string> messages = MessageCorpus();
    PerMessage(
        "forward", 50000,
        [&](size_t k) {
            bool ok;
            {
                CMsgSIP msg;
                ok = msg.ParseText(messages[k].data(), messages[k].size());
                CSysStringList vias, routes;
                CSysStringA callId, method, number, fromTag, toTag, uri;
                msg.GetVias(vias);
                msg.GetRecordRoutes(routes);
                msg.GetCallId(callId);
                msg.GetCSeqParts(method, number);
                msg.GetFromTag(fromTag);
                msg.GetToTag(toTag);
                msg.GetRequestUri(uri);
                std::string text;
                ok = ok && vias.GetCount() > 0 && !callId.IsEmpty() && msg.BuildText(text);
            }
            scope.Reset();
            return ok;
        },
        [&](size_t k) {
            const std::string& m = messages[k];
            osip_message_t* msg = nullptr;
            if (osip_message_init(&msg) != 0) return false;
            bool ok = osip_message_parse(msg, m.data(), m.size()) == 0;
            int vias = 0;
            for (int i = 0; !osip_list_eol(&msg->vias, i); ++i) {
                osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&msg->vias, i));
                osip_generic_param_t* branch = nullptr;
                osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
                vias += branch != nullptr;
            }
            int routes = 0;
            for (int i = 0; !osip_list_eol(&msg->record_routes, i); ++i)
                routes += osip_list_get(&msg->record_routes, i) != nullptr;
            osip_generic_param_t* fromTag = nullptr;
            osip_generic_param_t* toTag = nullptr;
            if (msg->from) osip_from_get_tag(msg->from, &fromTag);
            if (msg->to) osip_to_get_tag(msg->to, &toTag);
            const char* callId = msg->call_id ? msg->call_id->number : nullptr;
            const char* method = msg->cseq ? msg->cseq->method : nullptr;
            const char* host = msg->req_uri ? msg->req_uri->host : nullptr;
            ok = ok && vias > 0 && callId && method && (host || !MSG_IS_REQUEST(msg)) && routes >= 0;
            osip_message_force_update(msg);
            char* text = nullptr;
            size_t length = 0;
            ok = ok && osip_message_to_str(msg, &text, &length) == 0;
            osip_free(text);
            osip_message_free(msg);
            return ok;
        });
}

void CodecParts() {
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
}

void TreeParts() {
    const std::vector<std::string> messages = MessageCorpus();
    auto parseOurs = [&](int i) {
        const std::string& m = messages[i % messages.size()];
        CTextMsgSIP h;
        CTextTreeSIP* tree;
        return InitTextTreeSIP(&tree, &h) == 0 && ParseMessageSIP(tree, m.data(), m.size(), &h) == 0;
    };
    auto parseOsip = [&](int i) { return OsipParseAndFree(messages[i % messages.size()]); };
    ReportRate("tree_only_message_parse", Measure(parseOurs, parseOsip));

    // Serialising: each side prints its own parsed trees anew every time.
    std::vector<osip_message_t*> osipTrees;
    for (const std::string& m : messages) {
        osip_message_t* msg = nullptr;
        osip_message_init(&msg);
        osip_message_parse(msg, m.data(), m.size());
        osipTrees.push_back(msg);
    }
    // Our trees live in an area of their own, which the arena resets in Measure leave alone;
    // each print marks its tree changed so that it is written anew, not copied.
    std::vector<uint8_t> area(1 << 20);
    CTextMsgSIP keep(area.data(), static_cast<uint32_t>(area.size()));
    std::vector<CTextTreeSIP*> ourTrees;
    for (const std::string& m : messages) {
        CTextTreeSIP* tree = nullptr;
        InitTextTreeSIP(&tree, &keep);
        ParseMessageSIP(tree, m.data(), m.size(), &keep);
        ourTrees.push_back(tree);
    }
    auto printOurs = [&](int i) {
        CTextTreeSIP* tree = ourTrees[i % ourTrees.size()];
        MarkTreeChangedSIP(tree);
        CTextMsgSIP h;
        char* text;
        int32_t length;
        return PrintMessageSIP(tree, &text, &length, &h) == 0;
    };
    auto printOsip = [&](int i) {
        osip_message_t* msg = osipTrees[i % osipTrees.size()];
        osip_message_force_update(msg);
        char* text = nullptr;
        size_t length = 0;
        const bool ok = osip_message_to_str(msg, &text, &length) == 0;
        osip_free(text);
        return ok;
    };
    ReportRate("tree_only_message_print", Measure(printOurs, printOsip));
    for (osip_message_t* m : osipTrees) osip_message_free(m);
}

int main(int argc, char** argv) {
    parser_init();
    CTextArenaScopeSIP scope;
    g_scope = &scope;
    if (Wanted(argc, argv, "receive")) ReceivePath(scope);
    if (Wanted(argc, argv, "send")) SendPath(scope);
    if (Wanted(argc, argv, "vias")) LongVias(scope);
    if (Wanted(argc, argv, "forward")) ForwardPath(scope);
    if (Wanted(argc, argv, "codec")) CodecParts();
    if (Wanted(argc, argv, "tree")) TreeParts();
    return 0;
}
