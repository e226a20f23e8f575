#pragma once
// A C++ host of the agent server's own module (libKezDeridAdedED.so): registered from temporary
// records and activated by class id on the test's thread, which pumps the apartment with poll();
// a sink records every event as one text, "Name arg arg ..."; the Realtime stand-in, when a test
// starts one, is where the server's AI sessions go.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/utf_text.h"
#include "tests/agent/com_host.h"
#include "tests/interop/child_process.h"
#include "tests/interop/realtime_stand_in.h"
#include "tests/net/loop_thread.h"

namespace KezTest {

inline std::string Narrow(const std::u16string& text) {
    std::string out(
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, Utf16ToUtf8(text.data(), text.size()))), '\0');
    Utf16ToUtf8(text.data(), text.size(), out.data());
    return out;
}

// "OnCallSessionClosed 1 0": the event's name and its arguments in declaration order.
inline std::string EventText(const SinkEvent& e) {
    const KezAutomation::EventInfo* info = KezAutomation::FindEvent(e.dispid);
    std::string line = info ? info->name : "?" + std::to_string(e.dispid);
    for (const ArgValue& a : e.args) {
        line += ' ';
        switch (a.vt) {
            case VT_I4:
            case VT_I8:
                line += std::to_string(a.i);
                break;
            case VT_UI8:
                line += std::to_string(a.u);
                break;
            case VT_BSTR:
                line += Narrow(a.text);
                break;
            case VT_ARRAY | VT_BSTR: {
                line += '[';
                for (std::size_t k = 0; k < a.array.size(); ++k) line += (k ? "," : "") + Narrow(a.array[k]);
                line += ']';
                break;
            }
            default:
                line += "<vt " + std::to_string(a.vt) + ">";
        }
    }
    return line;
}

inline std::size_t ThreadCount() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// An environment variable set for the length of a test.
class ScopedEnv {
  public:
    void Set(const std::string& name, const std::string& value) {
        const char* v = std::getenv(name.c_str());
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class ServerHost {
  public:
    ServerHost() = default;
    ~ServerHost() { Stop(); }
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    // Registers `module` per user, activates the class and advises the sink.
    ::testing::AssertionResult Start(const std::string& module) {
        if (FAILED(apartment.Result())) return ::testing::AssertionFailure() << "no apartment";
        if (FAILED(registry.Register(KezPlatform::RegistrationScope::kUser, PrivateCopy(module))))
            return ::testing::AssertionFailure() << KezPlatform::LastComErrorText();
        HRESULT hr;
        server = CreateServer(&hr);
        if (!server)
            return ::testing::AssertionFailure()
                   << "activation: " << std::hex << hr << " " << KezPlatform::LastComErrorText();
        sink = new RecordingSink();
        sink->onEvent = [this](RecordingSink& s, DISPID) {
            const SinkEvent e = std::move(s.events.back());
            s.events.clear();
            events.push_back(EventText(e));
            if (onEvent) onEvent(e);
        };
        m_cookie = Advise(server, sink);
        if (!m_cookie) return ::testing::AssertionFailure() << "Advise failed";
        return ::testing::AssertionSuccess();
    }
    void Stop() {
        if (!server) return;
        if (m_cookie) Unadvise(server, m_cookie);
        m_cookie = 0;
        server->Release();
        server = nullptr;
        apartment.Pump(0);
        sink->Release();
        sink = nullptr;
    }

    // Initialize, then UDP on a free loopback port (another is tried when one was taken
    // meanwhile); the port, or -1.
    int InitializeUdp() {
        VARIANT_BOOL ok = VARIANT_FALSE;
        Bstr realm(u"");
        if (FAILED(server->Initialize(realm.get(), &ok)) || !ok) return -1;
        Bstr ip(u"127.0.0.1");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int port = interop::FreeLoopbackPort(SOCK_DGRAM);
            if (SUCCEEDED(server->OpenNetworkUDP(ip.get(), port, &ok)) && ok) return port;
        }
        return -1;
    }
    // The catch-all line: calls from any peer that is neither a user nor another line.
    bool AddAnonymousLine(const std::u16string& codecs) {
        Bstr name(u"AnonymousUDP"), empty(u""), all(u"255.255.255.255"), list(codecs);
        VARIANT_BOOL ok = VARIANT_FALSE;
        return SUCCEEDED(server->AddLine(name.get(), 0, empty.get(), empty.get(), empty.get(), empty.get(),
                                         empty.get(), all.get(), -1, list.get(), &ok)) &&
               ok;
    }
    bool Accept(std::uint64_t id, const std::u16string& key, const std::u16string& prompt = u"") {
        Bstr k(key), p(prompt), model(key.empty() ? u"" : u"gpt-realtime"),
            voice(key.empty() ? u"" : u"alloy");
        VARIANT_BOOL ok = VARIANT_FALSE;
        return SUCCEEDED(
                   server->AcceptCallSession(id, 30, k.get(), p.get(), model.get(), voice.get(), 1.0, &ok)) &&
               ok;
    }
    bool SendInput(std::uint64_t id, const std::u16string& text) {
        Bstr t(text);
        VARIANT_BOOL ok = VARIANT_FALSE;
        return SUCCEEDED(server->SendInputOpenAI(id, t.get(), &ok)) && ok;
    }
    void UnInitialize() { server->UnInitialize(); }

    // Pumps until `done` holds, or false after `ms`.
    bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
        return apartment.PumpUntil(done, ms);
    }
    // The index of the first event from `from` on that starts with `prefix`, or -1.
    int Find(const std::string& prefix, std::size_t from = 0) const {
        for (std::size_t i = from; i < events.size(); ++i)
            if (events[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    bool WaitEvent(const std::string& prefix, int ms = 20000) {
        return PumpUntil([&] { return Find(prefix) >= 0; }, ms);
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& e : events) n += e.rfind(prefix, 0) == 0;
        return n;
    }
    // Every event, one a line, for failure messages.
    std::string All() const {
        std::string out;
        for (const std::string& e : events) out += e + "\n";
        return out;
    }
    // Whether the events starting with each prefix come in this order (others between them).
    ::testing::AssertionResult InOrder(const std::vector<std::string>& prefixes) const {
        std::size_t at = 0;
        for (const std::string& p : prefixes) {
            const int i = Find(p, at);
            if (i < 0)
                return ::testing::AssertionFailure() << "no \"" << p << "\" after event " << at << ":\n"
                                                     << All();
            at = static_cast<std::size_t>(i) + 1;
        }
        return ::testing::AssertionSuccess();
    }

    Apartment apartment;
    TempRegistry registry;
    IDeridAdedED* server = nullptr;
    RecordingSink* sink = nullptr;
    std::vector<std::string> events;
    // Runs on each event, after its text was written down.
    std::function<void(const SinkEvent&)> onEvent;

  private:
    std::uint32_t m_cookie = 0;
};

// The SessionId an event text names first ("OnIncomingCall 3 ..." gives 3).
inline std::uint64_t SessionOf(const std::string& event) {
    const std::size_t space = event.find(' ');
    return space == std::string::npos ? 0 : std::strtoull(event.c_str() + space + 1, nullptr, 10);
}

// The Realtime stand-in with the server pointed at it: its URL and CA for the server's HTTPS.
class StandInForServer {
  public:
    ::testing::AssertionResult Start(const std::string& name, const std::vector<std::string>& extra = {}) {
        const std::string missing = interop::MissingForStandIn();
        if (!missing.empty()) return ::testing::AssertionFailure() << missing;
        if (!standIn.Start(interop::FreshStandInDir("agent_road", name), extra))
            return ::testing::AssertionFailure() << "the stand-in did not start:\n" << standIn.Output();
        env.Set("OPENAI_BASE_URL", standIn.Url() + "/v1");
        env.Set("KEZ_OPENAI_CA_FILE", standIn.CaFile());
        return ::testing::AssertionSuccess();
    }
    ~StandInForServer() { standIn.Stop(); }

    std::string Log() const { return interop::FileText(standIn.Dir() + "/log.jsonl"); }
    // The log's records of `kind`, one text each.
    std::vector<std::string> Records(const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& line : standIn.LogLines())
            if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos) out.push_back(line);
        return out;
    }
    // Waits up to `ms` for at least `n` records of `kind`.
    bool WaitRecords(const std::string& kind, std::size_t n, int ms = 20000) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Records(kind).size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    interop::RealtimeStandIn standIn;
    ScopedEnv env;
};

// A number of a record's field ("frequency" in {"frequency":440.2,...}), or -1.
inline double RecordNumber(const std::string& record, const std::string& field) {
    const std::size_t at = record.find("\"" + field + "\":");
    if (at == std::string::npos) return -1;
    return std::atof(record.c_str() + at + field.size() + 3);
}

}  // namespace KezTest
