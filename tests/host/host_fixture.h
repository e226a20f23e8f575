#pragma once
// The demo host's tests run it against the automation class over the recording facade: the test
// module is registered under the class id in a temporary XDG_DATA_HOME, the host's wrapper
// activates it by that id as it would the server, and the facade records every call and raises
// events at once (nested in a call, through the log's hook) or through the host's queue.
// Calls read back as one text each, "Name(arg, arg, ...)", so a table of expected calls reads
// like the code that makes them.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/debug_output.h"
#include "host/kez_call_session.h"
#include "host/kez_server_openai.h"
#include "tests/agent/com_host.h"

namespace KezHostTest {

using KezTest::FacadeCall;
using KezTest::FacadeLog;
using KezTest::RecordingFacade;

inline DISPID Dispid(const char* method) {
    for (const KezAutomation::MethodInfo& m : KezAutomation::kMethods)
        if (std::strcmp(m.name, method) == 0) return m.dispid;
    ADD_FAILURE() << "no method " << method;
    return 0;
}

inline const char* MethodName(DISPID d) {
    const KezAutomation::MethodInfo* m = KezAutomation::FindMethod(d);
    return m ? m->name : "?";
}

inline std::string Utf8(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

inline std::string CallText(const FacadeCall& call) {
    std::string out = std::string(MethodName(call.dispid)) + "(";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        if (i) out += ", ";
        const KezTest::FacadeArg& a = call.args[i];
        if (auto* s = std::get_if<std::string>(&a))
            out += *s;
        else if (auto* w = std::get_if<std::u16string>(&a))
            out += Utf8(*w);
        else if (auto* b = std::get_if<bool>(&a))
            out += *b ? "true" : "false";
        else if (auto* d = std::get_if<double>(&a))
            out += QString::number(*d, 'g', 6).toStdString();
        else if (auto* i32 = std::get_if<std::int32_t>(&a))
            out += std::to_string(*i32);
        else if (auto* u32 = std::get_if<std::uint32_t>(&a))
            out += std::to_string(*u32);
        else if (auto* u64 = std::get_if<std::uint64_t>(&a))
            out += std::to_string(*u64);
    }
    return out + ")";
}

// The calls recorded so far, as texts, those of the named methods only when names are given.
inline std::vector<std::string> CallTexts(const std::vector<std::string>& only = {}) {
    std::vector<std::string> out;
    for (const FacadeCall& c : FacadeLog::Get().Calls()) {
        const std::string name = MethodName(c.dispid);
        bool keep = only.empty();
        for (const std::string& n : only) keep = keep || n == name;
        if (keep) out.push_back(CallText(c));
    }
    return out;
}

// The argument `i` of the last call of a method, as text ("" when there is none).
inline std::string LastArg(const char* method, std::size_t i) {
    const DISPID d = Dispid(method);
    std::string out;
    for (const FacadeCall& c : FacadeLog::Get().Calls())
        if (c.dispid == d && i < c.args.size()) {
            FacadeCall one{d, {c.args[i]}};
            const std::string t = CallText(one);
            out = t.substr(std::strlen(method) + 1, t.size() - std::strlen(method) - 2);
        }
    return out;
}

// The window's reference picture, and how many pixels of `shot` differ from it by more than 64
// in a channel (font hinting and anti-aliasing move a few); -1 when the sizes differ.
inline QString ReferencePicture() {
    return QString(KEZ_SOURCE_DIR) + "/tests/host/data/main_form.png";
}
inline qint64 DifferingPixels(const QImage& shot, const QImage& reference) {
    const QImage a = shot.convertToFormat(QImage::Format_RGB32);
    const QImage b = reference.convertToFormat(QImage::Format_RGB32);
    if (a.size() != b.size()) return -1;
    qint64 differ = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 64 || std::abs(qGreen(p) - qGreen(q)) > 64 ||
                std::abs(qBlue(p) - qBlue(q)) > 64)
                ++differ;
        }
    return differ;
}

// Status lines and diagnostic lines as the host wrote them.
struct Lines {
    static Lines*& Current() {
        static Lines* current = nullptr;
        return current;
    }
    static void Observe(bool debug, const QString& line) {
        if (Current()) (debug ? Current()->debug : Current()->all).push_back(line.toStdString());
    }
    std::vector<std::string> status;
    std::vector<std::string> debug;
    std::vector<std::string> all;  // what reached the standard output
};

class StatusSink final : public KezHost::IKezServerOpenAI {
  public:
    void OnSetStatus(const QString& sStatus) override { lines.push_back(sStatus.toStdString()); }
    void OnClosedAudioDeviceOpenAI() override { lines.push_back("<closed audio device>"); }
    std::vector<std::string> lines;
};

// Settings of the tests: a key and a password that must never show.
inline KezHost::TKezDemoSettings TestSettings() {
    KezHost::TKezDemoSettings s;
    s.KeyOpenAI = "sk-test-MARKED-KEY-0123456789";
    s.UserPassword = "pw-MARKED-4711";
    s.TestLineServerAddr = "127.0.0.9";
    s.TestLineAuthLogin = "line-login";
    s.TestLineAuthPwd = "line-pw-MARKED";
    return s;
}

// A controller bound to the test module, its status sink and the facade behind it.
class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(apartment.Result(), S_OK);
        ASSERT_EQ(registry.RegisterTestModule(), S_OK) << KezPlatform::LastComErrorText();
        FacadeLog::Get().Clear();
        Lines::Current() = &lines;
        KezHost::SetLineObserver(&Lines::Observe);
        server = std::make_unique<KezHost::TKezServerOpenAI>(&sink, TestSettings());
        ASSERT_TRUE(server->Loaded()) << KezPlatform::LastComErrorText();
        facade = FacadeLog::Get().Latest();
        ASSERT_NE(facade, nullptr);
    }
    void TearDown() override {
        server.reset();
        apartment.Pump(0);
        KezHost::SetLineObserver(nullptr);
        Lines::Current() = nullptr;
        FacadeLog::Get().Clear();
        EXPECT_EQ(FacadeLog::Get().Alive(), 0u);
        EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u) << "every agent is freed";
    }
    // Starts the server and forgets the start's calls.
    void Start() {
        ASSERT_TRUE(server->StartServer(8060));
        FacadeLog::Get().Clear();
        sink.lines.clear();
    }
    // An incoming call of `dialled` as session `id`.
    void Incoming(std::uint64_t id, const char* dialled) {
        facade->OnIncomingCall(id, "Alice", "alice", dialled, 1, "AnonymousUDP", "sipp", "127.0.0.1", 5070);
    }
    // A tool call of the model with the values given (names are not read).
    void ToolCall(std::uint64_t id, const char* name, const std::vector<std::u16string>& values,
                  const char* callId = "call_1") {
        std::vector<const char16_t*> v, n;
        for (const std::u16string& s : values) {
            v.push_back(s.c_str());
            n.push_back(u"p");
        }
        v.push_back(nullptr);
        n.push_back(nullptr);
        facade->OnFunctionCallOpenAI(id, name, callId, n.data(), v.data());
    }

    KezTest::Apartment apartment;
    KezTest::TempRegistry registry;
    StatusSink sink;
    Lines lines;
    std::unique_ptr<KezHost::TKezServerOpenAI> server;
    RecordingFacade* facade = nullptr;
};

}  // namespace KezHostTest
