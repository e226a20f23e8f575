#pragma once
// sipp scenarios the core's tests and bench share: a request of one method from sipp to
// the server (the remote end), the whole scenario around such steps, and a sipp run.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/interop/child_process.h"

namespace sipcoretest {

// What a request from sipp carries besides its method and CSeq: To as the last message
// sipp received gave it, a Via of its own, and no body unless told.
struct SippRequestParts {
    std::string to = "[last_To:]";
    std::string via = "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]";
    std::string extra{};  // header lines, each ending in a newline
    std::string type{}, body{};
    bool retrans = true;  // resent until answered (over UDP)
};

// A <send> of `method` with CSeq `cseq` from sipp's side of its call.
inline std::string SippSend(const std::string& method, int cseq, const SippRequestParts& parts) {
    std::string text =
        std::string(parts.retrans ? "  <send retrans=\"500\">" : "  <send>") + "\n    <![CDATA[\n      " +
        method + " sip:agent@[remote_ip]:[remote_port] SIP/2.0\n      " + parts.via +
        "\n      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n      " +
        parts.to + "\n      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) + " " + method +
        "\n      Max-Forwards: 70\n" + parts.extra;
    if (!parts.type.empty()) text += "      Content-Type: " + parts.type + "\n";
    text += "      Content-Length: [len]\n\n" + (parts.body.empty() ? "" : "      " + parts.body + "\n");
    return text + "    ]]>\n  </send>\n";
}

// A <send> of `method` with CSeq `cseq` in sipp's call, outside any dialog.
inline std::string SippRequest(const std::string& method, int cseq) {
    SippRequestParts parts;
    parts.to = "To: <sip:agent@[remote_ip]:[remote_port]>";
    parts.retrans = false;
    return SippSend(method, cseq, parts);
}

// A <send> of `method` in sipp's dialog (To as the last message sipp received gave it)
// with CSeq `cseq`; resent until answered unless it is an ACK.
inline std::string SippInDialog(const std::string& method, int cseq) {
    SippRequestParts parts;
    parts.retrans = method != "ACK";
    return SippSend(method, cseq, parts);
}

// The ACK of a final error to sipp's INVITE: on the INVITE's branch, with the error's To.
inline std::string SippAckOfError() {
    SippRequestParts parts;
    parts.via = "[last_Via:]";
    parts.retrans = false;
    return SippSend("ACK", 1, parts);
}

// sipp's answer to the request it received last: `status` and `reason`, the header lines
// `extra` (each ending in a newline), no body, and `toTag` added to the request's To when
// the request had none (an answer that starts a dialog or refuses one).
inline std::string SippAnswerLast(int status, const std::string& reason, const std::string& extra = "",
                                  const std::string& toTag = "") {
    return "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(status) + " " + reason +
           "\n      [last_Via:]\n      [last_From:]\n      [last_To:]" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\n      [last_Call-ID:]\n      [last_CSeq:]\n" + extra +
           "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// The rtpmap line of a static or our usual dynamic payload type.
inline std::string SippRtpMap(int payloadType) {
    const std::string pt = std::to_string(payloadType);
    switch (payloadType) {
        case 0:
            return "a=rtpmap:0 PCMU/8000";
        case 8:
            return "a=rtpmap:8 PCMA/8000";
        case 101:
            return "a=rtpmap:101 telephone-event/8000\n      a=fmtp:101 0-15";
        default:
            return "a=rtpmap:" + pt + " unknown/8000";
    }
}

// sipp's INVITE with an offer of `formats` (u-law alone unless told), CSeq `cseq` and the
// header lines `extra` (each ending in a newline: sipp's credentials line for a retry
// after a challenge, a Supported or Require), resent until answered; its Contact user is
// `contactUser`.
inline std::string SippInviteWithOffer(const std::string& contactUser = "sipp",
                                       const std::vector<int>& formats = {0}, const std::string& extra = "",
                                       int cseq = 1) {
    std::string list, maps;
    for (int f : formats) {
        list += " " + std::to_string(f);
        maps += "\n      " + SippRtpMap(f);
    }
    return R"(  <send retrans="500">
    <![CDATA[
      INVITE sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: )" +
           std::to_string(cseq) + R"( INVITE
      Contact: <sip:)" +
           contactUser + R"(@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)" + extra +
           R"(      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP)" +
           list + maps + R"(
    ]]>
  </send>
)";
}

// That INVITE without credentials, challenged with a 401 that sipp acknowledges.
inline std::string SippChallengedInvite(const std::string& contactUser) {
    return SippInviteWithOffer(contactUser) + R"(  <recv response="100" optional="true"/>
  <recv response="401" auth="true"/>
)" + SippAckOfError();
}

// A phone that registers as `user`, answering the registrar's challenge with `password`;
// its Contact is its own address, so what it sends later from there is known as the user's.
inline std::string SippRegisterSteps(const std::string& user, const std::string& password) {
    const auto request = [&](int cseq, const std::string& auth) {
        return R"(  <send retrans="500">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:)" +
               user + R"(@[remote_ip]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:)" +
               user + R"(@[remote_ip]>
      Call-ID: [call_id]
      CSeq: )" +
               std::to_string(cseq) + R"( REGISTER
      Contact: <sip:)" +
               user + R"(@[local_ip]:[local_port]>
)" + auth + R"(      Expires: 300
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
)";
    };
    return request(1, "") + "  <recv response=\"401\" auth=\"true\"/>\n" +
           request(2, "      [authentication username=" + user + " password=" + password + "]\n") +
           "  <recv response=\"200\"/>\n";
}

inline std::string SippScenario(const std::string& name, const std::string& steps) {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" + steps +
           "</scenario>\n";
}

// Runs sipp in `dir` (it leaves its logs there) toward `target` (ip:port) over `mode`
// (u1, t1) from a free local port, with `args` after the common ones; its exit status, -1
// when it did not end by itself in `waitMs`. A local port taken meanwhile gets another try.
inline int RunSipp(const std::string& dir, const std::string& target, const char* mode,
                   const std::vector<std::string>& args, std::string& output, int waitMs = 90000) {
    int status = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::vector<std::string> argv = {
            "sipp",     target,      "-t", mode,
            "-i",       "127.0.0.1", "-p", std::to_string(interop::FreeLoopbackPort()),
            "-nostdin", "-timeout",  "60", "-timeout_error"};
        argv.insert(argv.end(), args.begin(), args.end());
        interop::ChildProcess sipp(argv, dir + "/sipp_" + mode + ".out", dir);
        status = -1;
        if (!sipp.Started() || !sipp.WaitExit(waitMs, &status)) return -1;
        output = sipp.Output();
        if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(output))) break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sipcoretest
