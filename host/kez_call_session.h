#pragma once
// `TKezCallSession`, the base of the demo's agents: the six events the controller passes on to
// the agent of a session arrive through its six hooks. `TKezCallSessionList` maps a session
// identifier to its agent; it does not own the agents.
//
// An agent is freed by the controller once its session is over, but never while one of its own
// hooks is still running: a hook may close its session, and the close event then arrives
// nested inside that very hook. THookScope marks a hook running; Retire frees the agent at once
// or, when a hook is on the stack, as soon as the last one returns.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace KezHost {

class TKezCallSession {
  public:
    TKezCallSession();
    virtual ~TKezCallSession();
    TKezCallSession(const TKezCallSession&) = delete;
    TKezCallSession& operator=(const TKezCallSession&) = delete;

    virtual void OnIncomingCall(
        [[maybe_unused]] std::uint64_t nSessionId, [[maybe_unused]] const QString& sCallerName,
        [[maybe_unused]] const QString& sCallerId, [[maybe_unused]] const QString& sDialNo,
        [[maybe_unused]] std::int32_t nFromPeerType, [[maybe_unused]] const QString& sFromPeerName,
        [[maybe_unused]] const QString& sUserAgent, [[maybe_unused]] const QString& sFromIP,
        [[maybe_unused]] std::int32_t nFromPort) {}
    virtual void OnOutgoingCall([[maybe_unused]] std::uint64_t nSessionId,
                                [[maybe_unused]] const QString& sCallerName,
                                [[maybe_unused]] const QString& sCallerId,
                                [[maybe_unused]] const QString& sDialNo,
                                [[maybe_unused]] const QString& sToPeerName) {}
    virtual void OnFunctionCallOpenAI([[maybe_unused]] std::uint64_t nSessionId,
                                      [[maybe_unused]] const QString& sFuncName,
                                      [[maybe_unused]] const QString& sCallId,
                                      [[maybe_unused]] const QStringList& aParamNames,
                                      [[maybe_unused]] const QStringList& aParamValues) {}
    virtual void OnAudioOutputStoppedOpenAI([[maybe_unused]] std::uint64_t nSessionId) {}
    virtual void OnDetectedDigitDTMF([[maybe_unused]] std::uint64_t nSessionId,
                                     [[maybe_unused]] const QString& sDigitDTMF,
                                     [[maybe_unused]] std::int32_t nTypeDTMF) {}
    virtual void OnCallSessionConnected([[maybe_unused]] std::uint64_t nSessionId) {}

    // Agents alive in the process.
    static std::size_t LiveCount();

    // Frees `agent` now, or after its last running hook returns. Null does nothing.
    static void Retire(TKezCallSession* agent);

    class THookScope {
      public:
        explicit THookScope(TKezCallSession* agent) : m_agent(agent) { ++m_agent->m_nHookDepth; }
        ~THookScope();
        THookScope(const THookScope&) = delete;
        THookScope& operator=(const THookScope&) = delete;

      private:
        TKezCallSession* m_agent;
    };

  private:
    int m_nHookDepth = 0;
    bool m_bRetired = false;
};

class TKezCallSessionList {
  public:
    TKezCallSessionList() = default;
    ~TKezCallSessionList() = default;  // frees the map only
    TKezCallSessionList(const TKezCallSessionList&) = delete;
    TKezCallSessionList& operator=(const TKezCallSessionList&) = delete;

    // Replaces any entry of the identifier; the agent it held is not freed.
    void AddSession(std::uint64_t nSessionId, TKezCallSession* objData);
    // The agent of the identifier, or null.
    TKezCallSession* GetSession(std::uint64_t nSessionId) const;
    bool IsExist(std::uint64_t nSessionId) const;
    void RemoveSession(std::uint64_t nSessionId);
    void ClearAll();
    std::size_t Count() const { return FList.size(); }
    // Every agent held, in no particular order.
    std::vector<TKezCallSession*> Agents() const;

  private:
    std::unordered_map<std::uint64_t, TKezCallSession*> FList;
};

}  // namespace KezHost
