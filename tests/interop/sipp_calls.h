// sipp as a caller of the agent server: the request heads of its scenarios, a whole call
// (INVITE with an offer of one codec, the answer or a refusal, ACK, the call's audio, BYE) and
// running sipp on a free port of its own against the server's port.
#pragma once

#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"

namespace interop {

// The head of a request of sipp's call to `to` at the server.
inline std::string SippHeader(const std::string& method, const std::string& to, int cseq) {
    return method + " sip:" + to + "@[remote_ip]:[remote_port] SIP/2.0\n" +
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
           "To: <sip:" +
           to +
           "@[remote_ip]:[remote_port]>[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
           " " + method + "\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
}

// The same head without its request line, for an in-dialog request sent to [next_url].
inline std::string SippInDialog(const std::string& method, const std::string& to, int cseq) {
    const std::string head = SippHeader(method, to, cseq);
    return method + " [next_url] SIP/2.0\n" + head.substr(head.find('\n') + 1) + "[routes]\n";
}

// A request that expects a response is sent again until it comes; an ACK expects none.
inline std::string SippSend(const std::string& text, bool retransmit = true) {
    return std::string(retransmit ? "<send retrans=\"500\">" : "<send>") + "<![CDATA[\n" + text +
           "\n]]></send>\n";
}

inline std::string SippScenarioText(const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"host\">\n" + steps +
           "</scenario>\n";
}

// An offer of one codec on sipp's media port.
inline std::string SippOffer(int payloadType = 0, const std::string& rtpmap = "PCMU/8000") {
    const std::string pt = std::to_string(payloadType);
    return "Content-Type: application/sdp\nContent-Length: [len]\n\nv=0\no=bob 1 1 IN IP4 [local_ip]\ns=-\n"
           "c=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP " +
           pt + "\na=rtpmap:" + pt + " " + rtpmap + "\n";
}

struct SippCall {
    std::string number = "101";
    bool answered = true;  // 180 and 200 are awaited; otherwise 404
    bool ringing = true;   // whether a 180 must come before the 200
    int payloadType = 0;   // the one codec offered
    std::string rtpmap = "PCMU/8000";
    std::string audio;  // a raw G.711 file sipp sends as the call's audio ("" for none)
    int talkMs = 6000;  // from the ACK to the BYE
};

inline std::string SippCallScenario(const SippCall& c) {
    std::string s = SippSend(SippHeader("INVITE", c.number, 1) + SippOffer(c.payloadType, c.rtpmap)) +
                    "<recv response=\"100\" optional=\"true\"/>\n";
    if (!c.answered)
        return SippScenarioText(s + "<recv response=\"404\"/>\n" +
                                SippSend(SippHeader("ACK", c.number, 1) + "Content-Length: 0\n", false));
    s += c.ringing ? "<recv response=\"180\"/>\n" : "<recv response=\"180\" optional=\"true\"/>\n";
    s += "<recv response=\"200\" rrs=\"true\"/>\n";
    s += SippSend(SippInDialog("ACK", c.number, 1) + "Content-Length: 0\n", false);
    if (!c.audio.empty())
        s += "<nop><action><exec rtp_stream=\"" + c.audio + ",1," + std::to_string(c.payloadType) +
             "\"/></action></nop>\n";
    s += "<pause milliseconds=\"" + std::to_string(c.talkMs) + "\"/>\n";
    s += SippSend(SippInDialog("BYE", c.number, 2) + "Content-Length: 0\n");
    return SippScenarioText(s + "<recv response=\"200\"/>\n");
}

// sipp running the scenario in `folder`/`name`.xml against 127.0.0.1:`serverPort` for one call,
// bounded at 40 s; its output goes to `folder`/`name`.out.
inline std::unique_ptr<ChildProcess> StartSipp(const std::string& folder, const std::string& name,
                                               const std::string& scenario, int serverPort,
                                               const std::vector<std::string>& extra = {}) {
    const std::string file = folder + "/" + name + ".xml";
    std::ofstream(file) << scenario;
    std::vector<std::string> argv{"sipp",
                                  "-sf",
                                  file,
                                  "127.0.0.1:" + std::to_string(serverPort),
                                  "-i",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(FreeLoopbackPort(SOCK_DGRAM)),
                                  "-m",
                                  "1",
                                  "-timeout",
                                  "40s",
                                  "-timeout_error",
                                  "-nostdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(argv, folder + "/" + name + ".out");
}

// The exit status of an ended sipp (-1 when it did not end by itself in time).
inline int SippStatus(ChildProcess& sipp, int ms = 60000) {
    int status = -1;
    if (!sipp.WaitExit(ms, &status)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace interop
