// Bodies we build, read by an independent SDP parser: every codec list, with and without
// SDES, hold directions, video, and the recording leg's SDP part.
#include "sip/message/session_sdp.h"

#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>
#include <vector>

namespace {

// One m= section copied out of sofia's parse tree into owned strings, so the test can still read
// it after the parser and its memory home are gone.
struct Media {
    std::string type;
    unsigned long port = 0;
    std::string proto;
    std::vector<std::pair<int, std::string>> rtpmaps;  // pt, "name/rate"
    // Filled only for formats that carry parameters, so an index here does not line up with
    // rtpmaps.
    std::vector<std::string> fmtps;
    std::vector<std::string> crypto;
};

// Parses strictly; a non-empty error text when sofia refuses the body.
std::string ParseWithSofia(const std::string& text, std::vector<Media>& media) {
    su_home_t home[1] = {SU_HOME_INIT(home)};
    sdp_parser_t* parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), sdp_f_strict);
    std::string error;
    // A null session means the body was refused. A missing message still becomes "refused", so the
    // caller's comparison with an empty string fails either way.
    sdp_session_t* session = sdp_session(parser);
    if (!session) {
        const char* e = sdp_parsing_error(parser);
        error = e ? e : "refused";
    } else {
        for (sdp_media_t* m = session->sdp_media; m; m = m->m_next) {
            Media out;
            out.type = m->m_type_name ? m->m_type_name : "";
            out.port = m->m_port;
            out.proto = m->m_proto_name ? m->m_proto_name : "";
            for (sdp_rtpmap_t* rm = m->m_rtpmaps; rm; rm = rm->rm_next) {
                out.rtpmaps.emplace_back(
                    static_cast<int>(rm->rm_pt),
                    std::string(rm->rm_encoding ? rm->rm_encoding : "") + "/" + std::to_string(rm->rm_rate));
                if (rm->rm_fmtp) out.fmtps.emplace_back(rm->rm_fmtp);
            }
            for (sdp_attribute_t* a = m->m_attributes; a; a = a->a_next)
                if (a->a_name && std::string(a->a_name) == "crypto")
                    out.crypto.emplace_back(a->a_value ? a->a_value : "");
            media.push_back(out);
        }
    }
    // This releases the memory behind the media list and the error text, which is why both are
    // copied into std::string before this point.
    sdp_parser_free(parser);
    su_home_deinit(home);
    return error;
}

TEST(SofiaReadsOurSdp, CallBodies) {
    // Digit 1 on its own is absent because BuildCallSDP gives no body for it; here it occurs just
    // inside the last list, beside codecs that do run.
    const char* lists[] = {"8532", "9753", "0", "21", "2", "3", "4",
                           "5",    "6",    "7", "8",  "9", "",  "0123456789"};
    const char* directions[] = {"", "sendonly", "recvonly", "inactive", "sendrecv"};
    int built = 0;
    for (const char* digits : lists) {
        for (bool sdes : {false, true}) {
            for (const char* direction : directions) {
                SCOPED_TRACE(std::string(digits) + (sdes ? " SDES " : " plain ") + direction);
                CCodecListSIP codecs;
                codecs.SetDigits(digits);
                CCryptoMediaSIP audio, video;
                // The comma puts both calls under the one if. Audio and video hold separate
                // states, since each m= line carries its own key.
                if (sdes) audio.SetCryptoSDP(false), video.SetCryptoSDP(false);
                CVideoCodecSDP table;
                // The sdes flag also switches video on: the table is filled here and the video
                // port becomes 40002 instead of -1, so the plain runs have one media line and the
                // SDES runs two.
                if (sdes) {
                    table.AddSlot(34, 0);
                    ParseVideoFmtpSDP(table, 0, "QCIF=1;CIF=1");
                    table.AddSlot(99, 3);
                }
                CSessionSDP session;
                CSysStringA body;
                ASSERT_TRUE(session.BuildCallSDP("agent", direction, direction, "127.0.0.1", "127.0.0.1",
                                                 40000, sdes ? 40002 : -1, codecs, table, audio, video,
                                                 body));
                std::vector<Media> media;
                ASSERT_EQ(ParseWithSofia(body.GetText(), media), "") << body.GetText();
                // Has to stop the test on a mismatch, because media[0] and media[1] are indexed
                // below.
                ASSERT_EQ(media.size(), sdes ? 2u : 1u);
                EXPECT_EQ(media[0].type, "audio");
                EXPECT_EQ(media[0].port, 40000u);
                EXPECT_EQ(media[0].proto, sdes ? "RTP/SAVP" : "RTP/AVP");
                CSysStringA pts[kCodecCountSIP], maps[kCodecCountSIP], fmtps[kCodecCountSIP];
                // The expected lines come from the codec list itself, as parallel arrays filled up
                // to the returned count. The body must show them in the same order, plus one
                // telephone-event entry at the end.
                const int lines = codecs.GetSdpLines(pts, maps, fmtps);
                ASSERT_EQ(media[0].rtpmaps.size(), static_cast<size_t>(lines + 1));
                for (int i = 0; i < lines; ++i) {
                    EXPECT_EQ(media[0].rtpmaps[i].first, static_cast<int>(pts[i].ToUInt()));
                    // sofia drops the channel count of "opus/48000/2" from the rate.
                    const std::string map = maps[i].GetText();
                    // Cuts at the second slash: "opus/48000/2" becomes "opus/48000", while
                    // "PCMU/8000" has no second slash, so find gives npos and the whole string
                    // stays.
                    EXPECT_EQ(media[0].rtpmaps[i].second, map.substr(0, map.find('/', map.find('/') + 1)));
                }
                EXPECT_EQ(media[0].rtpmaps.back().first, 101);
                EXPECT_EQ(media[0].crypto.size(), sdes ? 1u : 0u);
                if (sdes) {
                    EXPECT_EQ(media[1].type, "video");
                    EXPECT_EQ(media[1].proto, "RTP/SAVP");
                    ASSERT_EQ(media[1].rtpmaps.size(), 2u);
                    EXPECT_EQ(media[1].rtpmaps[0].second, "H263/90000");
                    ASSERT_EQ(media[1].fmtps.size(), 1u);
                    EXPECT_EQ(media[1].fmtps[0], "QCIF=1;CIF=1");
                }
                ++built;
            }
        }
    }
    // Guards against a loop that silently skips cases: 14 lists, 2 crypto settings and 5
    // directions make 140 bodies. Adding a list means changing the 14.
    EXPECT_EQ(built, 14 * 2 * 5);
}

TEST(SofiaReadsOurSdp, RecordingPart) {
    CCodecListSIP codecs;
    codecs.SetDigits("8532");
    for (bool sdes : {false, true}) {
        CCryptoMediaSIP crypto;
        if (sdes) crypto.SetCryptoSDP(false);
        CSessionSDP session;
        CSysStringA body, type;
        ASSERT_TRUE(session.BuildRecordingBodySIPREC("A", "sip:a@h", "B", "sip:b@h", "rec", "sendonly",
                                                     "127.0.0.1", "127.0.0.1", 30000, codecs, crypto, body,
                                                     type));
        const std::string text = body.GetText();
        const size_t start = text.find("v=0");
        // The SDP part ends at the blank line before the next boundary. Adding 2 keeps the line
        // end of the last SDP line and drops the second one. If "v=0" was not found, the search
        // starts at npos and fails too, so the check on end covers both.
        const size_t end = text.find("\r\n\r\n--", start);
        ASSERT_NE(end, std::string::npos);
        std::vector<Media> media;
        ASSERT_EQ(ParseWithSofia(text.substr(start, end + 2 - start), media), "");
        ASSERT_EQ(media.size(), 2u);
        // The second stream is expected one port above the 30000 passed in, and further down with
        // a crypto line of its own.
        EXPECT_EQ(media[1].port, 30001u);
        // "8532" stands for four codecs, and four maps are expected here, where the call body has
        // one more for telephone-event.
        EXPECT_EQ(media[0].rtpmaps.size(), 4u);
        EXPECT_EQ(media[1].crypto.size(), sdes ? 1u : 0u);
    }
}

}  // namespace
