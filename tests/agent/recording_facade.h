#pragma once
// A facade that stands in for the agent server behind the automation class: every operation
// records its arguments, exactly as they arrived (at their width, UTF-8 or UTF-16), and answers
// what the test set; the 61 event virtuals are the table's, so the class overrides them just as
// it overrides the real facade's. Tests raise events by calling the virtuals (at once, or later
// from any thread through the creating thread's event queue).
//
// The log is process-wide and lives in libkez_agent_recording.so, which the test program and the
// module it loads share; so a test reads what the module's facade recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "agent/server_lib.h"

namespace KezTest {

class RecordingFacade;

using FacadeArg =
    std::variant<std::int32_t, std::uint32_t, std::uint64_t, double, bool, std::string, std::u16string>;

struct FacadeCall {
    DISPID dispid = 0;
    std::vector<FacadeArg> args;
};

class FacadeLog {
  public:
    static FacadeLog& Get();

    void Record(FacadeCall call);
    std::vector<FacadeCall> Calls();
    void Clear();  // calls, answers and the hook

    // What an operation answers; without a setting: true, 0, 1 and "" (the text results).
    void Answer(DISPID dispid, bool value);
    void Answer(DISPID dispid, std::int32_t value);
    void Answer(DISPID dispid, std::uint64_t value);
    void Answer(DISPID dispid, std::string value);
    bool BoolFor(DISPID dispid);
    std::int32_t IntFor(DISPID dispid);
    std::uint64_t IdFor(DISPID dispid);
    std::string TextFor(DISPID dispid);

    // Run inside every operation after it recorded (to raise events from a method).
    void SetHook(std::function<void(RecordingFacade&, DISPID)> hook);
    std::function<void(RecordingFacade&, DISPID)> Hook();

    // The facades alive, the newest last.
    void Add(RecordingFacade* facade);
    void Remove(RecordingFacade* facade);
    RecordingFacade* Latest();
    std::size_t Alive();

    // Quiet: operations count themselves instead of recording (benchmarks).
    std::atomic<bool> quiet{false};
    std::atomic<std::uint64_t> quietCalls{0};

  private:
    std::mutex m_lock;
    std::vector<FacadeCall> m_calls;
    std::map<DISPID, bool> m_bools;
    std::map<DISPID, std::int32_t> m_ints;
    std::map<DISPID, std::uint64_t> m_ids;
    std::map<DISPID, std::string> m_texts;
    std::function<void(RecordingFacade&, DISPID)> m_hook;
    std::vector<RecordingFacade*> m_alive;
};

inline std::string Captured(const char* text) {
    return text ? std::string(text) : std::string("<null>");
}
inline std::u16string Captured(const char16_t* text) {
    return text ? std::u16string(text) : u"<null>";
}
template <class T>
T Captured(T value) {
    return value;
}

class RecordingFacade {
  public:
    RecordingFacade();
    ~RecordingFacade();
    RecordingFacade(const RecordingFacade&) = delete;
    RecordingFacade& operator=(const RecordingFacade&) = delete;

#define KEZ_REC_ARG(k, n) , FacadeArg(Captured(n))
#define KEZ_REC_OP_F(d, name, res, ...)                                                         \
    KezAutomation::res::Facade name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_PARAM, __VA_ARGS__)) { \
        if (Quiet()) return QuietAnswer<KezAutomation::res>();                                  \
        Called(FacadeCall{d, {KEZ_PP_TAIL(_ KEZ_PP_FOR_EACH(KEZ_REC_ARG, __VA_ARGS__))}});      \
        return Answer<KezAutomation::res>(d);                                                   \
    }
#define KEZ_REC_OP_C(d, name, res, ...)
#define KEZ_REC_OP(d, name, route, res, ...) KEZ_REC_OP_##route(d, name, res __VA_OPT__(, ) __VA_ARGS__)
    KEZ_DERIDADEDED_METHODS(KEZ_REC_OP, KEZ_GEN_NOTHING)
#undef KEZ_REC_OP
#undef KEZ_REC_OP_C
#undef KEZ_REC_OP_F
#undef KEZ_REC_ARG

    KEZ_FACADE_EVENT_VIRTUALS

    // Any thread: runs `raise` on the creating thread when it next pumps its event queue.
    bool RaiseLater(std::function<void(RecordingFacade&)> raise);

  private:
    class Poster;

    static bool Quiet() {
        return FacadeLog::Get().quiet.load(std::memory_order_relaxed);
    }
    template <class R>
    typename R::Facade QuietAnswer() {
        FacadeLog::Get().quietCalls.fetch_add(1, std::memory_order_relaxed);
        if constexpr (std::is_same_v<R, KezAutomation::RB>)
            return true;
        else if constexpr (std::is_same_v<R, KezAutomation::RS>)
            return "";
        else if constexpr (R::has)
            return typename R::Facade{};
    }
    void Called(FacadeCall call);
    template <class R>
    typename R::Facade Answer(DISPID d) {
        if constexpr (std::is_same_v<R, KezAutomation::RB>) {
            return FacadeLog::Get().BoolFor(d);
        } else if constexpr (std::is_same_v<R, KezAutomation::RI>) {
            return FacadeLog::Get().IntFor(d);
        } else if constexpr (std::is_same_v<R, KezAutomation::RU>) {
            return FacadeLog::Get().IdFor(d);
        } else if constexpr (std::is_same_v<R, KezAutomation::RS>) {
            m_text = FacadeLog::Get().TextFor(d);
            return m_text.c_str();
        }
    }

    std::string m_text;  // the last text answered, valid until the next
    std::unique_ptr<Poster> m_poster;
};

}  // namespace KezTest
