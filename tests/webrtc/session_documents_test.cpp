// The set-up document and the update event against golden files, byte for byte, for a
// table of settings and registries; what the wire form must be; and the documents that
// cannot be written.

#include "webrtc/session_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "runtime/utf_text.h"
#include "tests/webrtc/session_document_cases.h"

namespace {

using KezOpenHtml::CCreateCall;
using KezOpenWebRTC::CUpdateSession;
using KezServerOpenAI::CKezFuncTools;
using KezServerOpenAI::CSessionSettingsOpenAI;
using KezTestDocuments::DocumentCase;
using KezTestDocuments::DocumentCases;
using KezTestDocuments::GoldenPath;

// Sets found from whether the file opened, so a missing file is told apart from an empty one,
// which also gives an empty string. Binary mode matters because the comparison is byte for byte.
std::string ReadFile(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// KEZ_WRITE_GOLDEN=1 writes the files afresh (to be reviewed before committing).
void CompareWithGolden(const std::string& path, const std::string& got) {
    // Only the first character is looked at, so "1" and "10" both switch to writing. In that mode
    // nothing is compared, and the test passes whatever the new text is.
    if (const char* w = std::getenv("KEZ_WRITE_GOLDEN"); w && *w == '1') {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    bool found = false;
    const std::string want = ReadFile(path, found);
    // A fatal assertion in a helper leaves only the helper. When the create_call file is missing,
    // the calling test still goes on to the update_session document.
    ASSERT_TRUE(found) << path << " is missing (KEZ_WRITE_GOLDEN=1 writes it)";
    EXPECT_EQ(got, want) << path;
}

// Converts in two passes: the first call has no output buffer and only returns the byte count, the
// second fills a string of exactly that size. A negative count means malformed UTF-16 and gives a
// marker text that no valid document equals.
std::string ToUtf8(const CSysStringW& text) {
    const char16_t* t = text.GetText();
    const std::size_t n = static_cast<std::size_t>(text.GetLength());
    const std::ptrdiff_t bytes = Utf16ToUtf8(t, n);
    if (bytes < 0) return "<bad utf-16>";
    std::string out(static_cast<std::size_t>(bytes), '\0');
    Utf16ToUtf8(t, n, out.data());
    return out;
}

// Each part may have one to eight digits because %x drops leading zeros: 0x0000beef is written as
// beef. Group 1 is the id without its quotes.
const std::regex kEventId(R"re("event_id":"([0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8}-[0-9a-f]{1,8})")re");

// Replaces the first event id with a fixed word so the rest can be compared with a file. Without a
// match, the text comes back with a note added, which makes the golden comparison fail and show
// why, and *id is left as it was.
std::string MaskEventId(const std::string& text, std::string* id = nullptr) {
    std::smatch m;
    if (!std::regex_search(text, m, kEventId)) return text + " <no event_id of the form %x-%x-%x-%x>";
    if (id) *id = m[1];
    return std::regex_replace(text, kEventId, R"("event_id":"EVENT_ID")",
                              std::regex_constants::format_first_only);
}

class SessionDocuments : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(SessionDocuments, MatchTheGoldenFiles) {
    const DocumentCase& c = GetParam();
    CSessionSettingsOpenAI settings;
    CKezFuncTools tools;
    KezTestDocuments::ApplyCase(c, settings, tools);

    CCreateCall create;
    create.Build(c.instructions, c.model, c.voice, c.speed, settings, tools);
    CSysStringA wire;
    ASSERT_TRUE(create.SerializeUTF8(wire));
    CompareWithGolden(GoldenPath("create_call", c.name), wire.GetText());
    // UTF-16 in memory, the same text as UTF-8 on the wire.
    CSysStringW text;
    ASSERT_TRUE(create.Serialize(text));
    EXPECT_EQ(ToUtf8(text), wire.GetText());

    CUpdateSession update;
    update.Build(c.instructions, c.model, c.voice, c.speed, settings, tools);
    ASSERT_TRUE(update.SerializeUTF8(wire));
    // The id differs from one update to the next, so it is masked before the file is compared or
    // written.
    CompareWithGolden(GoldenPath("update_session", c.name), MaskEventId(wire.GetText()));
    ASSERT_TRUE(update.Serialize(text));
    // Compared unmasked on purpose: both forms come from one Build, so they must agree on the
    // event id too.
    EXPECT_EQ(ToUtf8(text), wire.GetText());
}

// The case name becomes part of the test name as well as the golden file name, so it must be
// unique and hold only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Cases, SessionDocuments, ::testing::ValuesIn(DocumentCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionDocumentsWire, TwoUpdatesCarryDifferentEventIds) {
    CSessionSettingsOpenAI settings;
    CKezFuncTools tools;
    std::string first, second;
    for (std::string* id : {&first, &second}) {
        CUpdateSession update;
        update.Build(u"x", "", "", 1.0, settings, tools);
        CSysStringA wire;
        ASSERT_TRUE(update.SerializeUTF8(wire));
        MaskEventId(wire.GetText(), id);
    }
    // MaskEventId leaves the string empty when nothing matches, so this proves the first id was
    // really found before the two are compared.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
}

TEST(SessionDocumentsWire, SurrogatePairIsOneFourByteSequence) {
    CSessionSettingsOpenAI settings;
    CKezFuncTools tools;
    CCreateCall create;
    create.Build(u"\U0001F600", "", "", 1.0, settings, tools);
    CSysStringA wire;
    ASSERT_TRUE(create.SerializeUTF8(wire));
    // U+1F600 is the pair D83D DE00 in UTF-16 and F0 9F 98 80 in UTF-8. Converting each half by
    // itself would give six bytes, ED A0 BD ED B8 80, which is not valid UTF-8.
    EXPECT_NE(std::string(wire.GetText()).find("\"instructions\":\"\xF0\x9F\x98\x80\""), std::string::npos);
}

// What cannot be written is refused rather than sent cut short.
TEST(SessionDocumentsWire, UnwritableDocumentsAreRefused) {
    // The rows fall into two groups. A number that is not finite has no JSON form, so both
    // encodings fail. An unpaired surrogate can still be held as UTF-16 and fails only when
    // converted to UTF-8.
    struct Case {
        const char* what;
        const char16_t* instructions;
        double speed;
        double threshold;
        bool utf16Ok;  // the UTF-16 form is still written
    } cases[] = {
        {"NaN speed", u"x", std::nan(""), 0.5, false},
        {"infinite speed", u"x", HUGE_VAL, 0.5, false},
        {"NaN threshold", u"x", 1.0, std::nan(""), false},
        {"infinite threshold", u"x", 1.0, -HUGE_VAL, false},
        {"unpaired high surrogate", u"a\xD83D", 1.0, 0.5, true},
        {"unpaired low surrogate", u"\xDE00z", 1.0, 0.5, true},
    };
    for (const Case& c : cases) {
        CSessionSettingsOpenAI settings;
        // The threshold rows depend on this mode, in which the threshold is part of the document.
        settings.turnMode = KezServerOpenAI::kTurnServerVAD;
        settings.threshold = c.threshold;
        CKezFuncTools tools;
        CCreateCall create;
        create.Build(c.instructions, "", "", c.speed, settings, tools);
        CUpdateSession update;
        update.Build(c.instructions, "", "", c.speed, settings, tools);
        // Holds a known text so that the check below can show that a failed SerializeUTF8 leaves
        // its output alone.
        CSysStringA wire("unchanged");
        CSysStringW text;
        EXPECT_FALSE(create.SerializeUTF8(wire)) << c.what;
        EXPECT_FALSE(update.SerializeUTF8(wire)) << c.what;
        EXPECT_STREQ(wire.GetText(), "unchanged") << c.what;
        EXPECT_EQ(create.Serialize(text), c.utf16Ok) << c.what;
        EXPECT_EQ(update.Serialize(text), c.utf16Ok) << c.what;
    }
}

// The turn-detection object for a mode the writers do not know is empty.
TEST(SessionDocumentsWire, UnknownTurnModeGivesAnEmptyObject) {
    CSessionSettingsOpenAI settings;
    settings.turnMode = 12;
    CKezFuncTools tools;
    CCreateCall create;
    create.Build(u"", "", "", 1.0, settings, tools);
    CSysStringA wire;
    ASSERT_TRUE(create.SerializeUTF8(wire));
    // The second closing brace belongs to the enclosing object, so the match also fixes
    // turn_detection as the last member there.
    EXPECT_NE(std::string(wire.GetText()).find("\"turn_detection\":{}}"), std::string::npos)
        << wire.GetText();
}

}  // namespace
