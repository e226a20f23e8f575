#pragma once
// The election-survey agent: it answers calls dialled to "102". Its model plays a survey
// autodialer: it recognises voicemail, asks whether the callee will vote next week and for whom,
// estimates the callee's gender, age group and tone, and ends the call. Every finding arrives as
// a tool call with enum values; the agent answers each with a small JSON text, records the values
// per session, writes a diagnostic line, and closes the call when the survey is over (at once
// for voicemail, after the model's last words otherwise).

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <memory>

#include "host/kez_call_session.h"

namespace KezHost {

class TKezServerOpenAI;

class IElectionSurveyTools {
  public:
    virtual void OnFuncSurveyVoicemailDetected(std::uint64_t nSessionId, const QString& sCallId,
                                               const QString& sDetection) = 0;
    virtual void OnFuncSurveyDeclined(std::uint64_t nSessionId, const QString& sCallId,
                                      const QString& sReason) = 0;
    virtual void OnFuncSurveyVoteIntent(std::uint64_t nSessionId, const QString& sCallId,
                                        const QString& sVoteIntent) = 0;
    virtual void OnFuncSurveyCandidateChoice(std::uint64_t nSessionId, const QString& sCallId,
                                             const QString& sCandidateChoice) = 0;
    virtual void OnFuncSurveyCallerAttributes(std::uint64_t nSessionId, const QString& sCallId,
                                              const QString& sGender, const QString& sAgeGroup,
                                              const QString& sEmotionalTone) = 0;

  protected:
    ~IElectionSurveyTools() = default;
};

class TElectionSurveyTools {
  public:
    explicit TElectionSurveyTools(IElectionSurveyTools* iTools) : m_iTools(iTools) {}

    // Declares the five tools with their enum values, in order.
    static void AddFunctionTools(TKezServerOpenAI* hServerOpenAI, std::uint64_t nSessionId);
    // Writes "[FunctionCall] <name>" for every call, then decodes the known ones.
    void OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName, const QString& sCallId,
                              const QStringList& aParamNames, const QStringList& aParamValues);

  private:
    IElectionSurveyTools* m_iTools;
};

class TElectionSurvayPrompt {
  public:
    // The agent's instructions: 29 lines joined by CR LF.
    static QString GenPrompt();
};

class TElectionSurvayOpenAI final : public TKezCallSession, public IElectionSurveyTools {
  public:
    explicit TElectionSurvayOpenAI(TKezServerOpenAI* hServerOpenAI);
    ~TElectionSurvayOpenAI() override;

    // Dials an AI-only session (caller name "102") with the survey's settings; all ones on failure.
    static std::uint64_t DialCallSession(TKezServerOpenAI* hServerOpenAI);

    // A value as it may stand inside a JSON string: backslashes and double quotes escaped, and
    // the control characters U+0000 to U+001F too.
    static QString JsonEscape(const QString& sValue);

    void OnIncomingCall(std::uint64_t nSessionId, const QString& sCallerName, const QString& sCallerId,
                        const QString& sDialNo, std::int32_t nFromPeerType, const QString& sFromPeerName,
                        const QString& sUserAgent, const QString& sFromIP, std::int32_t nFromPort) override;
    void OnOutgoingCall(std::uint64_t nSessionId, const QString& sCallerName, const QString& sCallerId,
                        const QString& sDialNo, const QString& sToPeerName) override;
    void OnFunctionCallOpenAI(std::uint64_t nSessionId, const QString& sFuncName, const QString& sCallId,
                              const QStringList& aParamNames, const QStringList& aParamValues) override;
    void OnAudioOutputStoppedOpenAI(std::uint64_t nSessionId) override;
    void OnDetectedDigitDTMF(std::uint64_t nSessionId, const QString& sDigitDTMF,
                             std::int32_t nTypeDTMF) override;
    void OnCallSessionConnected(std::uint64_t nSessionId) override;

    void OnFuncSurveyVoicemailDetected(std::uint64_t nSessionId, const QString& sCallId,
                                       const QString& sDetection) override;
    void OnFuncSurveyDeclined(std::uint64_t nSessionId, const QString& sCallId,
                              const QString& sReason) override;
    void OnFuncSurveyVoteIntent(std::uint64_t nSessionId, const QString& sCallId,
                                const QString& sVoteIntent) override;
    void OnFuncSurveyCandidateChoice(std::uint64_t nSessionId, const QString& sCallId,
                                     const QString& sCandidateChoice) override;
    void OnFuncSurveyCallerAttributes(std::uint64_t nSessionId, const QString& sCallId,
                                      const QString& sGender, const QString& sAgeGroup,
                                      const QString& sEmotionalTone) override;

    void SaveSurveyValue(std::uint64_t nSessionId, const QString& sKey, const QString& sValue);
    void MarkSurveyResult(std::uint64_t nSessionId, const QString& sType, const QString& sValue);
    // The values recorded for a session (empty when none).
    std::map<QString, QString> SurveyData(std::uint64_t nSessionId) const;
    bool SurveyCompleted() const { return m_bSurveyCompleted; }

  private:
    TKezServerOpenAI* m_hServerOpenAI;
    std::unique_ptr<TElectionSurveyTools> m_Tools;
    bool m_bSurveyCompleted = false;
    bool m_bSpeakOpenAI = true;
    std::map<std::uint64_t, std::map<QString, QString>> m_SurveyData;
};

}  // namespace KezHost
