#pragma once
// What the AI peer's end-to-end tests share: the engine with live peers (its default seams)
// on a hub thread whose host queue delivers the records, the pipe client, and a reader of
// the stand-in's records.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/pipe_client.h"
#include "tests/interop/realtime_stand_in.h"
#include "tests/webrtc/engine_test_util.h"
#include "webrtc/openai_rest.h"
#include "webrtc/peer_rtc.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/session_html.h"

namespace KezTestPeer {

using namespace KezTestEngine;
using E = KezServerOpenAI::CKezServerMainOpenAI;

// ---- the engine with live peers ----

// The settings the engine reads at Initialize point at the stand-in, and the sweeps are
// short enough for a test to see everything freed.
inline void PointAtStandIn(const interop::RealtimeStandIn& standIn) {
    setenv(KezOpenHtml::kBaseUrlVariableOpenAI, (standIn.Url() + "/v1").c_str(), 1);
    setenv(KezOpenHtml::kCaFileVariableOpenAI, standIn.CaFile().c_str(), 1);
}

inline void ShortSweeps(uint32_t ms) {
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(ms);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(ms);
}

inline void DefaultSweeps() {
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(KezOpenHtml::CSessionHtml::kSweepMs);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(KezSystemWebRTC::CSysWinHTTP::kSweepMs);
}

// The hub with the engine's default seams: live peers, the real SCTP stack, the HTTPS
// client. Built unstarted, so a test can set the timers first.
struct LiveHub {
    EngineHub hub{KezServerOpenAI::DefaultEngineSeamsOpenAI(), false};

    bool Start(uint32_t retireMs = 300, uint32_t mediaThreads = 0) {
        hub.engine->SetRetireTimerMs(retireMs);
        hub.engine->SetMediaThreadLimit(mediaThreads);
        return hub.Start();
    }
    template <auto Op, class... A>
    uint64_t Post(A&&... args) {
        return hub.Post<Op>(std::forward<A>(args)...);
    }

    static std::string Sid(uint64_t id) { return std::to_string(id); }
    // The session's lines, with the event name and the id first ("Connected 3", ...).
    std::vector<std::string> Lines(uint64_t id) {
        std::vector<std::string> out;
        const std::string tag = " " + Sid(id);
        for (const std::string& l : hub.lib.log.Lines()) {
            const std::size_t space = l.find(' ');
            if (space == std::string::npos) continue;
            const std::string rest = l.substr(space);
            if (rest.compare(0, tag.size(), tag) == 0 &&
                (rest.size() == tag.size() || rest[tag.size()] == ' '))
                out.push_back(l);
        }
        return out;
    }
    int Count(uint64_t id, const std::string& event) {
        int n = 0;
        for (const std::string& l : Lines(id)) n += l.rfind(event + " " + Sid(id), 0) == 0;
        return n;
    }
    // The first line of `event` for the session ("" when none).
    std::string First(uint64_t id, const std::string& event, const std::string& text = "") {
        const std::string prefix = event + " " + Sid(id) + (text.empty() ? "" : " " + text);
        for (const std::string& l : Lines(id))
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }
    bool Wait(uint64_t id, const std::string& event, const std::string& text = "", int ms = 30000) {
        return KezTest::Eventually([&] { return !First(id, event, text).empty(); }, ms);
    }
    // The position of the first line of `event`, -1 when none.
    int IndexOf(uint64_t id, const std::string& event) {
        const std::vector<std::string> lines = Lines(id);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(event + " " + Sid(id), 0) == 0) return static_cast<int>(i);
        return -1;
    }

    // Runs `fn` on the engine thread.
    bool OnEngine(const std::function<void(TestEngine&)>& fn) { return hub.engine->OnEngine(fn); }
    uint32_t PeerCount() {
        uint32_t n = 0;
        OnEngine([&](TestEngine& e) { n = e.GetEngineState()->pool.GetPeerCount(); });
        return n;
    }
    int32_t RetiredCount() {
        int32_t n = 0;
        OnEngine([&](TestEngine& e) { n = e.GetEngineState()->pool.GetRetiredCount(); });
        return n;
    }
    // The peer counts of the media threads, newest first.
    std::vector<int32_t> MediaThreadCounts() {
        std::vector<int32_t> out;
        OnEngine([&](TestEngine& e) {
            for (KezServerOpenAI::CMediaThread* t : e.GetEngineState()->mediaThreads.Threads())
                out.push_back(t->GetPeerCount());
        });
        return out;
    }
};

// ---- the stand-in's records ----

inline std::string JsonText(const std::string& line, const std::string& path) {
    std::string v = JsonAt(line, path);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The stand-in's records of one kind (and one call when `call` is not empty).
inline std::vector<std::string> StandInRecords(const interop::RealtimeStandIn& s, const std::string& kind,
                                               const std::string& call = "") {
    std::vector<std::string> out;
    for (const std::string& line : s.LogLines()) {
        if (line.find("\"kind\":\"" + kind + "\"") == std::string::npos) continue;
        if (!call.empty() && JsonText(line, "call") != call) continue;
        out.push_back(line);
    }
    return out;
}

// The call id the stand-in gave the set-up whose session document holds `marker`.
inline std::string CallOfMarker(const interop::RealtimeStandIn& s, const std::string& marker) {
    for (const std::string& line : StandInRecords(s, "http"))
        if (JsonText(line, "path") == "/v1/realtime/calls" &&
            JsonAt(line, "parts.session").find(marker) != std::string::npos)
            return JsonText(line, "call");
    return "";
}

// Waits for the call's audio record (written when the call ends).
inline std::string WaitAudioRecord(const interop::RealtimeStandIn& s, const std::string& call,
                                   int ms = 30000) {
    std::string record;
    KezTest::Eventually(
        [&] {
            const auto r = StandInRecords(s, "audio", call);
            if (!r.empty()) record = r.front();
            return !record.empty();
        },
        ms);
    return record;
}

// Open file descriptors and resident memory of the process.
inline int OpenFdCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

inline long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace KezTestPeer
