// Event records from the engine thread and from another WebRTC thread reach the hub on
// its own thread with their fields, in order per poster; unknown codes call nothing, and
// nothing leaks when the window is gone.

#include "webrtc/engine_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/dispatcher_test_util.h"
#include "tests/webrtc/engine_test_util.h"

namespace {

using namespace KezTestEngine;

using Hub = EngineHub;

// Every code once for `id`, in a fixed order, and the line each must give.
std::vector<std::string> PostEveryCode(uint64_t id) {
    // The decimal id becomes the second word of each expected line, which is what LinesOf later
    // filters on. Posts and returned lines must stay in step: the nth line below belongs to the
    // nth post here.
    const std::string s = std::to_string(id);
    CSysStringListW names, values;
    names.AddTail(u"city");
    names.AddTail(u"unit");
    values.AddTail(u"Köln");
    // The empty second value checks that a list keeps its length: the log shows "[Köln,]", and the
    // comma would be missing if empty texts were dropped.
    values.AddTail(u"");
    EXPECT_TRUE(PostFunctionCallEventOpenAI(id, "GetWeather", "call_1", names, values));
    EXPECT_TRUE(PostSessionEventOpenAI(kEventConnecting, id));
    EXPECT_TRUE(PostSessionEventOpenAI(kEventTrying, id));
    EXPECT_TRUE(PostMessageEventOpenAI(kEventFailed, id, u"set-up failed"));
    EXPECT_TRUE(PostSessionEventOpenAI(kEventConnected, id));
    EXPECT_TRUE(PostSessionEventOpenAI(kEventSessionUpdated, id));
    EXPECT_TRUE(PostStatusEventOpenAI(id, 109, "Posted audio data (RTP) to WebRTC"));
    EXPECT_TRUE(PostMessageEventOpenAI(kEventError, id, u"an error"));
    // The -1 has to reach the hub as a signed number, so the expected line for session 1 is "Usage
    // 1 30 -1 20".
    EXPECT_TRUE(PostUsageEventOpenAI(id, 30, -1, 20));
    EXPECT_TRUE(PostSearchEventOpenAI(kEventSearchStarted, id, "Handbook", u"holidays"));
    // The callback for this code takes no text, so a null query is fine here and the expected line
    // ends after the name.
    EXPECT_TRUE(PostSearchEventOpenAI(kEventSearchTrying, id, "Handbook", nullptr));
    EXPECT_TRUE(PostSearchEventOpenAI(kEventSearchSuccess, id, "Handbook", u"25 days"));
    EXPECT_TRUE(PostSearchEventOpenAI(kEventSearchFailed, id, "Handbook", u"no store"));
    EXPECT_TRUE(PostTranscriptEventOpenAI(kEventOutputTranscript, id, u"Hello 👋"));
    EXPECT_TRUE(PostTranscriptEventOpenAI(kEventInputTranscript, id, u"Hi"));
    // One code covers both states of a direction. The flag picks the callback: true gives
    // "InputStarted", false "InputStopped", and likewise for output.
    EXPECT_TRUE(PostFlagEventOpenAI(kEventAudioInput, id, true));
    EXPECT_TRUE(PostFlagEventOpenAI(kEventAudioInput, id, false));
    EXPECT_TRUE(PostFlagEventOpenAI(kEventAudioOutput, id, true));
    EXPECT_TRUE(PostFlagEventOpenAI(kEventAudioOutput, id, false));
    return {
        "FunctionCall " + s + " GetWeather call_1 [city,unit] [Köln,]",
        "Connecting " + s,
        "Trying " + s,
        "Failed " + s + " set-up failed",
        "Connected " + s,
        "Updated " + s,
        "Status " + s + " 109 Posted audio data (RTP) to WebRTC",
        "Error " + s + " an error",
        "Usage " + s + " 30 -1 20",
        "SearchStarted " + s + " Handbook holidays",
        "SearchTrying " + s + " Handbook",
        "SearchSuccess " + s + " Handbook 25 days",
        "SearchFailed " + s + " Handbook no store",
        "OutputTranscript " + s + " Hello 👋",
        "InputTranscript " + s + " Hi",
        "InputStarted " + s,
        "InputStopped " + s,
        "OutputStarted " + s,
        "OutputStopped " + s,
    };
}

// The lines of the log that belong to session `id`.
std::vector<std::string> LinesOf(const std::vector<std::string>& log, uint64_t id) {
    std::vector<std::string> out;
    // The tag starts with the space that ends the event name, so the search is tied to the id
    // field and cannot match a number later in the line.
    const std::string tag = " " + std::to_string(id);
    for (const auto& line : log) {
        const auto sp = line.find(' ');
        // The character after the tag must be a space or the end of the line, or a longer id would
        // match a shorter one. For id 1, "Connected 1" ends right at the tag and is taken, while
        // "Connected 12" has a '2' there and is left out.
        if (sp != std::string::npos && line.compare(sp, tag.size(), tag) == 0 &&
            (line.size() == sp + tag.size() || line[sp + tag.size()] == ' '))
            out.push_back(line);
    }
    return out;
}

TEST(EngineEvents, EveryCodeFromEachPosterReachesTheHubInOrder) {
    Hub hub;
    KezTest::FnThreadWebRTC other;
    ASSERT_TRUE(other.StartThread("xOtherWebRTC", 0, false));
    // A round posts 19 events, so each poster sends 3800 and the hub has to receive 7600.
    constexpr int kRounds = 200;
    // Neither vector has a lock. Each is filled by one poster and read here only after that poster
    // has finished.
    std::vector<std::string> fromEngine, fromOther;
    // Both posters at once, many rounds each.
    std::thread a([&] {
        // OnEngine blocks until the engine thread has run the lambda. It therefore sits on a
        // thread of its own, so that the second poster can run at the same time.
        hub.engine->OnEngine([&](TestEngine&) {
            for (int i = 0; i < kRounds; ++i) {
                auto lines = PostEveryCode(1);
                fromEngine.insert(fromEngine.end(), lines.begin(), lines.end());
            }
        });
    });
    ASSERT_TRUE(other.Call([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto lines = PostEveryCode(2);
            fromOther.insert(fromOther.end(), lines.begin(), lines.end());
        }
    }));
    // The join must come before fromEngine.size() is read below, because the engine thread appends
    // to that vector until then.
    a.join();
    other.StopThread();
    // A post returns before the hub has run the callback, so the log can still be growing here.
    // The wait ends once the count is reached or passed, and the exact size check below catches
    // surplus lines.
    ASSERT_TRUE(hub.WaitFor(fromEngine.size() + fromOther.size()));
    // Both filters work on this one snapshot.
    const auto log = hub.lib.log.Lines();
    EXPECT_EQ(log.size(), fromEngine.size() + fromOther.size());
    // How the two posters interleave is left open; only the order within one session id is
    // compared.
    EXPECT_EQ(LinesOf(log, 1), fromEngine);
    EXPECT_EQ(LinesOf(log, 2), fromOther);
    // lastThread is overwritten by each event, so this checks the thread of the latest one.
    EXPECT_EQ(hub.lib.lastThread.load(), hub.threadId);
}

TEST(EngineEvents, FieldsAndEdgeCases) {
    Hub hub;
    CSysStringListW none;
    // Empty lists must arrive as lists without entries, logged as "[] []".
    ASSERT_TRUE(PostFunctionCallEventOpenAI(5, "NoArgs", "c0", none, none));
    // Unknown codes: deleted without a call (AddressSanitizer sees any leak).
    for (int32_t code : {0, -1, 100, 118, 1125}) {
        // The record belongs to PostEventRecordOpenAI once it is passed in, so the test does not
        // delete it. Its text and list are filled so that it owns further memory, which would show
        // as a leak too.
        auto* r = new CKezEventRecordOpenAI(5);
        r->message.AssignWideText(u"never shown");
        r->paramNames.AddTail(u"x");
        EXPECT_TRUE(PostEventRecordOpenAI(code, r));
    }
    // A flag other than 0 or 1 counts as started.
    auto* odd = new CKezEventRecordOpenAI(5);
    odd->started = 7;
    ASSERT_TRUE(PostEventRecordOpenAI(kEventAudioOutput, odd));
    // This one call gives two lines, "Failed" and then "Error", with the same text. The search
    // failure below also gives two, and its "Error" line leaves out the search name.
    PostSessionFailureOpenAI(5, u"Session Response Html");
    PostSearchFailureOpenAI(5, "Handbook", u"Vector Response Failed");
    ASSERT_TRUE(PostUsageEventOpenAI(5, -1, -1, -1));
    // The largest 64-bit id shows that ids travel whole and unsigned: it must print as
    // 18446744073709551615, not as -1 or cut to 32 bits.
    ASSERT_TRUE(PostSessionEventOpenAI(kEventConnected, 0xFFFFFFFFFFFFFFFFull));
    // A null record is refused at the post and has no line in the wanted list.
    EXPECT_FALSE(PostEventRecordOpenAI(kEventConnected, nullptr));

    const std::vector<std::string> want = {
        "FunctionCall 5 NoArgs c0 [] []",
        "OutputStarted 5",
        "Failed 5 Session Response Html",
        "Error 5 Session Response Html",
        "SearchFailed 5 Handbook Vector Response Failed",
        "Error 5 Vector Response Failed",
        "Usage 5 -1 -1 -1",
        "Connected 18446744073709551615",
    };
    // The unknown codes were posted before the last wanted event by the same thread. Order per
    // poster is kept, so a line wrongly made from one of them would already be in the log when it
    // is compared.
    ASSERT_TRUE(hub.WaitFor(want.size()));
    EXPECT_EQ(hub.lib.log.Lines(), want);
}

// Destroying the window delivers what it already holds; posts after that are refused,
// and the poster frees the record.
TEST(EngineEvents, ShutdownDeliversWhatTheWindowHoldsThenRefuses) {
    Hub hub;
    constexpr int kQueued = 300;
    hub.thread.Call([&] {
        // The hub thread is busy here, so these wait in its queue until the window goes.
        std::thread poster([] {
            for (int i = 0; i < kQueued; ++i) PostTranscriptEventOpenAI(kEventInputTranscript, 9, u"queued");
        });
        // Joining first makes sure that all 300 posts are queued before the log is looked at.
        poster.join();
        // Zero lines at this point prove that a post only queues and does not call the hub from
        // the poster's thread.
        EXPECT_EQ(hub.lib.log.Size(), 0u);
        hub.engine->ShutdownEngineOpenAI();
        // There is no wait here on purpose: the events must have been delivered by the time the
        // shutdown call returns.
        EXPECT_EQ(hub.lib.log.Size(), static_cast<std::size_t>(kQueued));
    });
    // The engine object still exists here, but its window is gone, and that alone must make a post
    // return false.
    EXPECT_FALSE(PostTranscriptEventOpenAI(kEventInputTranscript, 9, u"too late"));
    EXPECT_FALSE(PostSessionEventOpenAI(kEventConnected, 9));
    CSysStringListW list;
    list.AddTail(u"a");
    EXPECT_FALSE(PostFunctionCallEventOpenAI(9, "f", "c", list, list));
    // The engine is destroyed on the hub's thread, where it was built. The reset in the hub's
    // destructor then finds an empty pointer and does nothing.
    hub.thread.Call([&] { hub.engine.reset(); });
    // No engine at all.
    EXPECT_FALSE(PostMessageEventOpenAI(kEventError, 9, u"no engine"));
    // The count is still 300, so none of the refused posts reached the hub.
    EXPECT_EQ(hub.lib.log.Size(), static_cast<std::size_t>(kQueued));
}

}  // namespace
