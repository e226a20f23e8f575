// What the call sends, read by tshark's RTP and RTP-event dissectors: the send path's
// header cases, written to a pcap from what the far end's socket received.
#include "tests/interop/rtp_peer_tools.h"
#include "tests/media/rtp_call_fixture.h"
#include "tests/media/rtp_send_scenarios.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace rtptest;
using namespace rtpinterop;

// Ports written into the pcap, whatever ports the sockets really used. RTP has no fixed port, so
// tshark is told to decode kToPort as RTP.
constexpr int kFromPort = 20000;
constexpr int kToPort = 30000;

// tshark prints a boolean field as a number or as a word, depending on its version. An empty field
// counts as false.
bool Flag(const std::string& s) {
    return s == "1" || s == "True" || s == "true";
}

// tshark's reading of one capture, one row per packet.
std::vector<Row> ReadWithTshark(const TempDir& dir, const std::vector<Bytes>& capture, int index) {
    const std::string pcap = dir.File(("stream" + std::to_string(index) + ".pcap").c_str());
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(WritePcap(pcap, capture, kFromPort, kToPort));
    // The order of the -e options fixes the indexes into f below, so the two must change together.
    // occurrence=f keeps a repeated field to its first value, which holds each row at nine
    // columns.
    const std::string cmd =
        "tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(kToPort) +
        ",rtp -o rtpevent.event_payload_type_value:101 -T fields -E separator=, -E occurrence=f"
        " -e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.p_type -e rtp.ssrc -e udp.length"
        " -e rtpevent.event_id -e rtpevent.end_of_event -e rtpevent.duration 2>/dev/null";
    std::vector<Row> rows;
    for (const std::string& line : Split(Run(cmd), '\n')) {
        const auto f = Split(line, ',');
        // Drops messages and the empty piece after the last newline. A packet without an event
        // still has its separators, so it passes with empty columns.
        if (f.size() < 9 || f[0].empty()) continue;
        Row r;
        r.seq = std::atoi(f[0].c_str());
        // Timestamps use all 32 bits, and values above 2147483647 would not fit atoi's int.
        r.ts = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
        r.marker = Flag(f[2]);
        r.pt = std::atoi(f[3].c_str());
        // Base 0 accepts the 0x form in which tshark prints the SSRC.
        r.ssrc = static_cast<uint32_t>(std::strtoul(f[4].c_str(), nullptr, 0));
        // Takes off the 8-byte UDP header and the 12-byte fixed RTP header: a UDP length of 180
        // leaves 160 bytes.
        r.payloadBytes = std::atoi(f[5].c_str()) - 8 - 12;
        if (!f[6].empty()) {
            r.event = std::atoi(f[6].c_str());
            r.end = Flag(f[7]);
            r.duration = std::atoi(f[8].c_str());
        }
        rows.push_back(r);
    }
    return rows;
}

TEST(RtpTshark, HeaderCasesAsTsharkReadsThem) {
    if (!interop::ProgramExists("tshark")) FAIL() << "tshark is missing (scripts/bootstrap installs it)";
    LibrarySRTP library;
    for (const SendScenario& s : SendScenarios()) {
        SCOPED_TRACE(s.name);
        SendEnv env;
        ASSERT_TRUE(env.ok);
        const Captures captured = s.run(env);
        TempDir dir;
        std::vector<std::vector<Row>> rows;
        for (std::size_t i = 0; i < captured.size(); ++i) {
            rows.push_back(ReadWithTshark(dir, captured[i], static_cast<int>(i)));
            // Must hold before the check, which relies on row i describing packet i.
            ASSERT_EQ(rows.back().size(), captured[i].size()) << "tshark did not read every packet";
            // Encrypted payloads read as garbage events: only the headers count there.
            if (s.srtp)
                for (Row& r : rows.back()) r.event = -1, r.end = false, r.duration = -1;
        }
        s.check(rows);
    }
}

}  // namespace
