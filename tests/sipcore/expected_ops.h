#pragma once
// What the server object receives for each facade operation, and the sample arguments
// the operation tables use.

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "sip/core/server_lib_sip.h"
#include "tests/sipcore/testkit/invoke_table.h"

namespace sipcoretest {

inline CallArgSIP Int(int64_t v) {
    return ArgOf(v);
}
inline CallArgSIP Text(const char* t) {
    return ArgOf(t);
}

struct Reached {
    std::string op;  // the server object's operation
    CallArgsSIP args;
};

// What the server object receives for one facade call with the arguments `g`.
inline std::vector<Reached> ExpectedAtServer(const std::string& op, const CallArgsSIP& g) {
    auto typing = [](const CallArgSIP& active) { return Int(active.number ? 100 : 101); };
    if (op == "OpenNetworkUDP") return {{"OpenNetwork", {Int(0), g[0], g[1], Text("")}}};
    if (op == "OpenNetworkTCP") return {{"OpenNetwork", {Int(1), g[0], g[1], Text("")}}};
    if (op == "OpenNetworkTLS") return {{"OpenNetwork", {Int(2), g[0], g[1], g[2]}}};
    if (op == "Initialize") return {{"UnInitialize", {}}, {"Initialize", {}}};
    if (op == "HoldCall") return {{"HoldCall", {g[0], ArgOf(true)}}};
    if (op == "UnHoldCall") return {{"HoldCall", {g[0], ArgOf(false)}}};
    if (op == "GetCallCodecList") return {{"GetCallCodecList", {g[0], Int(0)}}};
    if (op == "GetCallCodecListEx") return {{"GetCallCodecList", {g[0], Int(1)}}};
    if (op == "SendChatMessageLine") return {{"SendChatMessageLine", {g[0], g[1], g[2], Int(102), g[3]}}};
    if (op == "SendChatMessageUser") return {{"SendChatMessageUser", {g[0], g[1], Int(102), g[2]}}};
    if (op == "SendChatTypingLine")
        return {{"SendChatMessageLine", {g[1], Text(""), g[2], typing(g[0]), Text("")}}};
    if (op == "SendChatTypingUser") return {{"SendChatMessageUser", {g[1], g[2], typing(g[0]), Text("")}}};
    if (op == "AddLine") return {{"AddLine", CallArgsSIP(g.begin(), g.begin() + 9)}};
    if (op == "DialUser" || op == "DialLine") {
        CallArgsSIP a(g.begin(), g.begin() + 9);
        a.push_back(g[10]);  // the value the core does not read stays behind
        return {{op, a}};
    }
    if (op == "GetInfoText") return {};
    return {{op, g}};
}

// Operations whose record or result the table cannot script.
inline bool NotScripted(const std::string& op) {
    return op == "GetLastErrorCode" || op == "GetActiveCallCount";
}

inline rapidjson::Value SampleArgs(const InvokerSIP<CKezServerLibSIP>& invoker, int seed,
                                   JsonAllocatorSIP& a) {
    rapidjson::Value args = invoker.sample(seed, a);
    // A valid digit and type, so that the dispatcher's own checks pass.
    if (invoker.name == "SendDigitDTMF") {
        args[0].SetInt(1);
        args[2].SetInt(16);
    }
    return args;
}

}  // namespace sipcoretest
