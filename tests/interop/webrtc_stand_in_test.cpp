// One AI peer's transport against the local Realtime stand-in (tools/realtime-stand-in):
// the offer posted over HTTPS with libcurl as the call set-up does, the answer accepted,
// then ICE with aioice, DTLS with aiortc, the data channel both ways and SRTP audio both
// ways, a tone's frequency measured at each end; the scenarios that change the answer.

#include "tests/interop/realtime_stand_in.h"
#include "tests/media/audio_signals.h"
#include "tests/webrtc/transport_harness.h"

#include "media/srtp_library.h"
#include "media/web_codec_set.h"
#include "webrtc/sctp_stack.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace KezTestWebRTC;

// Must not occur inside the offer or the session text, or the form would split there. SetUpCall
// puts two more dashes before it in the body, but the Content-Type header names it as it stands.
constexpr char kBoundary[] = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
constexpr char kSession[] =
    "{\"type\":\"realtime\",\"model\":\"gpt-realtime\",\"instructions\":\"Be "
    "brief.\",\"tool_choice\":\"none\","
    "\"tools\":[],\"audio\":{\"input\":{\"format\":{\"type\":\"audio/"
    "pcm\",\"rate\":24000},\"turn_detection\":{"
    "\"type\":\"server_vad\",\"threshold\":0.5,\"prefix_padding_ms\":300,\"silence_duration_ms\":500,"
    "\"create_response\":true,\"interrupt_response\":true}},\"output\":{\"format\":{\"type\":\"audio/pcm\","
    "\"rate\":24000},\"voice\":\"coral\",\"speed\":1.0}}}";
// Adds the user's message to the conversation without asking for a reply; kResponseCreate does
// that, so RunCall sends this one first. UTF-16, as SendDataChannelText takes it.
constexpr char16_t kUserText[] =
    u"{\"type\":\"conversation.item.create\",\"item\":{\"type\":\"message\",\"role\":\"user\",\"content\":[{"
    u"\"type\":\"input_text\",\"text\":\"Say something.\"}]}}";
constexpr char16_t kResponseCreate[] = u"{\"type\":\"response.create\"}";

// A status of 0 means the transfer itself failed, so the checks for 201 and 200 catch a lost
// connection as well as a refusal.
struct Response {
    long status = 0;
    std::string location;
    std::string body;
};

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Gets one header line per call, not zero-terminated, so it works on a copy. "Location: /a/b\r\n"
// loses its first 9 characters, then the blanks and the line end, and leaves "/a/b". Names are
// compared without case, as HTTP requires.
std::size_t Header(char* data, std::size_t size, std::size_t count, void* out) {
    const std::string line(data, size * count);
    if (line.size() > 10 && strncasecmp(line.c_str(), "location:", 9) == 0) {
        std::string value = line.substr(9);
        while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Response*>(out)->location = value;
    }
    return size * count;
}

// A POST as the client's HTTPS requests make it: HTTP/1.1, its user agent and bearer key,
// no "Expect".
Response Post(const std::string& url, const std::string& ca, const std::string& key, const std::string& body,
              const char* contentType) {
    Response r;
    CURL* curl = curl_easy_init();
    if (!curl) return r;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
    // A name with nothing after the colon removes a header that libcurl would add itself: here the
    // form type it gives a POST by default, below its "Expect: 100-continue". The list copies each
    // string, so the temporaries may go.
    headers = curl_slist_append(
        headers, contentType ? (std::string("Content-Type: ") + contentType).c_str() : "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "OpenAI SDP Sender/2.0");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so `body` has to live until the transfer is over. The
    // explicit size also makes the hang-up's empty body a POST of zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    // The two callbacks cast their pointer to different types: Collect expects the body string,
    // Header the whole Response. They must not be swapped.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The transfer uses the header list, so it is freed only after curl_easy_perform has returned.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
}

class WebRtcStandIn : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here ends SetUp and skips the test body, but TearDown still runs.
        for (const char* program : {"openssl", "espeak-ng"})
            if (!interop::ProgramExists(program))
                GTEST_FAIL() << program << " is missing (scripts/bootstrap installs it)";
        // The process id keeps test programs that run at the same time out of each other's folder;
        // the removal below clears what an earlier process with the same id left.
        dir = (std::filesystem::temp_directory_path() / ("kez_webrtc_standin_" + std::to_string(getpid())))
                  .string();
        std::filesystem::remove_all(dir);
        ASSERT_TRUE(standIn.Start(dir)) << "the stand-in did not get ready:\n" << standIn.Output();
        ASSERT_TRUE(harness.StartWithLibraries());
    }
    void TearDown() override {
        harness.Stop();
        EXPECT_TRUE(standIn.Stop());
        // With an error code the removal reports failure instead of throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Posts a fresh offer as a call set-up; the answer, its call id in `location`.
    std::string SetUpCall(const std::string& key, std::string& location) {
        const std::string offer = harness.Offer("2");
        EXPECT_FALSE(offer.empty());
        // A blank line divides each part's headers from its content, and the last delimiter
        // carries two trailing dashes to end the form.
        const std::string body =
            std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"sdp\"\r\nContent-Type: application/sdp\r\n\r\n" +
            offer + "\r\n--" + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"session\"\r\nContent-Type: "
            "application/json\r\n\r\n" +
            kSession + "\r\n--" + kBoundary + "--\r\n";
        const Response r = Post(standIn.Url() + "/v1/realtime/calls", standIn.CaFile(), key, body,
                                (std::string("multipart/form-data; boundary=") + kBoundary).c_str());
        // A fatal assertion cannot be used in a function that returns a value, so a failure is
        // recorded here and the empty string tells the caller to stop.
        EXPECT_EQ(r.status, 201) << r.body;
        location = r.location;
        return r.status == 201 ? r.body : std::string();
    }
    // `location` is appended to the base URL, so it has to be a path with its leading slash, as
    // the set-up's Location header gave it.
    void HangUp(const std::string& location, const std::string& key) {
        const Response r = Post(standIn.Url() + location + "/hangup", standIn.CaFile(), key, "", nullptr);
        EXPECT_EQ(r.status, 200) << r.body;
    }

    // Finished DTLS is not enough: the data channel runs over SCTP on top of it, and Send needs
    // that channel open.
    bool Connected() {
        return harness.On(
            [](KezWebRTC::CKezMainWebRTC& t) { return t.IsDtlsDone() && t.IsChannelOpenSCTP(); });
    }
    // Searches everything received since the last Clear, so an old event also matches. The needles
    // include their quotation marks, which keeps a longer event name from matching.
    bool OwnerGot(const std::u16string& needle) {
        for (const auto& t : harness.owner.Texts())
            if (t.find(needle) != std::u16string::npos) return true;
        return false;
    }
    bool Send(const std::u16string& text) {
        return harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
            // The length counts UTF-16 units, not bytes.
            return t.SendDataChannelText(text.data(), static_cast<int>(text.size()));
        });
    }

    double HeardFromService() {
        int others = 0;
        const auto pcm = DecodePipeOpus(harness.owner.Audio(), others);
        EXPECT_EQ(others, 0);
        // Half a second at 24 kHz is 12000 samples; with no more than that the result is 0, which
        // fails the caller's comparison. The band from 200 to 1500 Hz also takes in the 1000 Hz
        // that RunCall sends, so that tone coming back would show up as a wrong frequency.
        return pcm.size() > 12000 ? testsig::DominantHz(pcm, 24000, 200, 1500, 2400) : 0.0;
    }

    // The frequency the stand-in measured in what it heard on the call (its audio record,
    // written when the call ends).
    double HeardByService(const std::string& location) {
        // The call id is the last path segment: "/calls/abc" gives "abc".
        const std::string call = location.substr(location.rfind('/') + 1);
        // Stays -1 when no record turns up in 20 seconds and becomes 0 when the record has no
        // numeric frequency, so a failed comparison tells the two apart.
        double hz = -1;
        WaitFor(
            [&] {
                for (const std::string& line : standIn.LogLines()) {
                    rapidjson::Document d;
                    if (d.Parse(line.c_str()).HasParseError() || !d.IsObject()) continue;
                    if (!d.HasMember("kind") || std::string(d["kind"].GetString()) != "audio") continue;
                    if (!d.HasMember("call") || call != d["call"].GetString()) continue;
                    hz = d.HasMember("frequency") && d["frequency"].IsNumber() ? d["frequency"].GetDouble()
                                                                               : 0;
                    return true;
                }
                return false;
            },
            20000);
        return hz;
    }

    // Plays one whole call with a different tone in each direction, so neither end can pass by
    // hearing itself. A fatal assertion leaves only this method; the calling test goes on.
    void RunCall(const std::string& key, double serviceTone) {
        std::string location;
        const std::string answer = SetUpCall(key, location);
        ASSERT_FALSE(answer.empty());
        ASSERT_TRUE(harness.Answer(answer));
        ASSERT_TRUE(WaitFor([&] { return Connected(); }, 30000)) << standIn.Output();
        ASSERT_TRUE(WaitFor([&] { return OwnerGot(u"\"session.created\""); }, 10000));
        ASSERT_TRUE(Send(kUserText));
        ASSERT_TRUE(Send(kResponseCreate));
        SendPipeTone(harness, 1000.0, 100);
        ASSERT_TRUE(WaitFor([&] { return OwnerGot(u"\"response.done\""); }, 20000));
        EXPECT_NEAR(HeardFromService(), serviceTone, 5.0);
        // Has to come before HeardByService, which would otherwise wait in vain for a record
        // written at the end of the call.
        HangUp(location, key);
        EXPECT_NEAR(HeardByService(location), 1000.0, 15.0);
        for (const std::string& line : standIn.LogLines())
            EXPECT_EQ(line.find("\"violation\""), std::string::npos) << line;
    }

    std::string dir;
    interop::RealtimeStandIn standIn;
    CTransportHarness harness;
};

TEST_F(WebRtcStandIn, CallWithAToneEachWay) {
    // The key travels as the bearer token and chooses the scenario; its tone and the expected
    // frequency have to agree.
    RunCall("standin:tone=523", 523.0);
}

TEST_F(WebRtcStandIn, AnotherOpusPayloadTypeStaysAudible) {
    RunCall("standin:opus-pt=111+tone=523", 523.0);
    EXPECT_EQ(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetNegotiatedPayloadType(); }), 111);
}

TEST_F(WebRtcStandIn, ABadFingerprintGives120AndNoKeys) {
    std::string location;
    const std::string answer = SetUpCall("standin:bad-fingerprint", location);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(harness.Answer(answer));
    // Waits for exactly one report. The counts that follow show that the failure was not also
    // taken for a connection.
    ASSERT_TRUE(WaitFor([&] { return harness.owner.Count(120) == 1; }, 30000)) << standIn.Output();
    EXPECT_EQ(harness.owner.Count(121), 0);
    EXPECT_FALSE(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsDtlsDone(); }));
    EXPECT_EQ(harness.owner.SetupFailures().size(), 1u);
    HangUp(location, "standin:bad-fingerprint");
}

TEST_F(WebRtcStandIn, ASecondAnswerResetsAndReportsTheOneShotStatusesAgain) {
    std::string first;
    ASSERT_TRUE(harness.Answer(SetUpCall("standin:", first)));
    ASSERT_TRUE(WaitFor([&] { return Connected(); }, 30000)) << standIn.Output();
    for (int id : {107, 113, 121}) EXPECT_EQ(harness.owner.Count(id), 1) << id;

    std::string second;
    const std::string answer = SetUpCall("standin:", second);
    // Clearing after the offer and before the answer leaves only what the second answer causes:
    // later and the three reset statuses would be lost, earlier and the offer's own reports could
    // mix in. It also drops the first call's "session.created", which OwnerGot would still find.
    harness.owner.Clear();
    ASSERT_TRUE(harness.Answer(answer));
    // Read without waiting, so the reset has to be reported by the time Answer returns. Only the
    // first three ids are compared, as the new connection may already have added more.
    const auto ids = harness.owner.StatusIds();
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 3), (std::vector<int32_t>{103, 106, 105}));
    ASSERT_TRUE(WaitFor([&] { return Connected(); }, 30000)) << standIn.Output();
    for (int id : {107, 113, 121, 122}) EXPECT_EQ(harness.owner.Count(id), 1) << id;
    ASSERT_TRUE(WaitFor([&] { return OwnerGot(u"\"session.created\""); }, 10000));
    HangUp(first, "standin:");
    HangUp(second, "standin:");
}

}  // namespace
