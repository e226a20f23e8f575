#pragma once
// `TKezServerOpenAI`, the demo's server controller: it starts and stops the agent server with
// the demo's fixed configuration, connects the computer's microphone and speaker to an agent on
// request, writes a status line for most events, and gives each call session to its agent (by
// the dialled number, or the caller name of a session it dialled itself) and the session's later
// events to that agent. It reports to its owner only through `IKezServerOpenAI`.
//
// The agents of a session are freed when the session closes and when the server stops, once
// none of their hooks is running.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>

#include "host/demo_settings.h"
#include "host/kez_call_session.h"
#include "host/kez_deridaded_ed.h"

namespace KezHost {

class IKezServerOpenAI {
  public:
    // One status line.
    virtual void OnSetStatus(const QString& sStatus) = 0;
    // The local audio-device session has ended.
    virtual void OnClosedAudioDeviceOpenAI() = 0;

  protected:
    ~IKezServerOpenAI() = default;
};

class TKezServerOpenAI : public TKezDeridAdedED {
  public:
    // Binds to the agent server (see TKezDeridAdedED).
    TKezServerOpenAI(IKezServerOpenAI* iServerOpenAI, TKezDemoSettings settings);
    ~TKezServerOpenAI() override;

    // The most recently constructed controller.
    static TKezServerOpenAI* MySelf() { return m_Self; }

    // Stops a running server, then starts it on the SIP port with a fresh session list.
    bool StartServer(std::int32_t nListenPort);
    // Drops the session list (freeing its agents) and uninitialises the server. Harmless when
    // stopped.
    void StopServer();
    // Ends the audio-device session there is, then (bAttach) dials a new one for the
    // product-order agent; its devices are attached when its AI side connects.
    void ActivateAudioDevice(bool bAttach);

    const TKezDemoSettings& Settings() const { return m_settings; }
    // Whether the server runs (a session list exists).
    bool IsRunning() const { return m_objSessionList != nullptr; }
    std::uint64_t AudioDeviceSession() const { return m_nAudioDeviceOpenAI; }
    const TKezCallSessionList* SessionList() const { return m_objSessionList.get(); }

    // The hooks this controller overrides.
    void OnRegisterUser(const QString& UserName, const QString& Domain, const QString& UserAgent,
                        const QString& FromIP, std::int32_t FromPort, std::uint64_t RegId) override;
    void OnRegisterUserSuccess(const QString& UserName, const QString& FromIP, std::int32_t FromPort,
                               std::uint64_t RegId) override;
    void OnRegisterUserFailed(const QString& UserName, const QString& FromIP, std::int32_t FromPort,
                              std::uint64_t RegId) override;
    void OnCallSessionCreated(std::uint64_t SessionId, std::int32_t ReasonCode) override;
    void OnCallSessionClosed(std::uint64_t SessionId, std::int32_t ReasonCode) override;
    void OnCallSessionConnecting(std::uint64_t SessionId, std::int32_t StatusCode,
                                 const QString& ReasonPhrase) override;
    void OnCallSessionFailed(std::uint64_t SessionId, std::int32_t StatusCode, const QString& ReasonPhrase,
                             const QString& Contact) override;
    void OnCallSessionConnected(std::uint64_t SessionId) override;
    void OnIncomingCall(std::uint64_t SessionId, const QString& CallerName, const QString& CallerId,
                        const QString& DialNo, std::int32_t FromPeerType, const QString& FromPeerName,
                        const QString& UserAgent, const QString& FromIP, std::int32_t FromPort) override;
    void OnOutgoingCall(std::uint64_t SessionId, const QString& CallerName, const QString& CallerId,
                        const QString& DialNo, const QString& ToPeerName) override;
    void OnCallSessionHangup(std::uint64_t SessionId) override;
    void OnCallSessionTimeout(std::uint64_t SessionId) override;
    void OnFunctionCallOpenAI(std::uint64_t SessionId, const QString& FuncName, const QString& CallId,
                              const QStringList& ParamNames, const QStringList& ParamValues) override;
    void OnAudioOutputTranscriptOpenAI(std::uint64_t SessionId, const QString& Transcript) override;
    void OnAudioInputTranscriptOpenAI(std::uint64_t SessionId, const QString& Transcript) override;
    void OnErrorOpenAI(std::uint64_t SessionId, const QString& Msg) override;
    void OnLineRegisterTrying(const QString& LineName) override;
    void OnLineRegisterFailed(const QString& LineName, std::int32_t StatusCode,
                              const QString& ReasonPhrase) override;
    void OnLineRegisterSuccess(const QString& LineName) override;
    void OnCallSessionErrorLog(std::uint64_t SessionId, std::int32_t ErrorCode,
                               const QString& ErrorMsg) override;
    void OnKezErrorLog(const QString& FuncName, std::int32_t ErrorCode, const QString& ErrorMsg) override;
    void OnSessionConnectingOpenAI(std::uint64_t SessionId) override;
    void OnSessionTryingOpenAI(std::uint64_t SessionId) override;
    void OnSessionFailedOpenAI(std::uint64_t SessionId, const QString& Msg) override;
    void OnSessionConnectedOpenAI(std::uint64_t SessionId) override;
    void OnAudioOutputStoppedOpenAI(std::uint64_t SessionId) override;
    void OnDetectedDigitDTMF(std::uint64_t SessionId, const QString& DigitDTMF,
                             std::int32_t TypeDTMF) override;
    void OnAttackDetectedScanSIP(const QString& ReqMethod, const QString& AddrIP, std::int32_t AddrPort,
                                 std::int32_t AddrType) override;
    void OnAttackDetectedFloodSIP(const QString& AddrIP, std::int32_t AddrPort,
                                  std::int32_t AddrType) override;
    void OnAttackDetectedBruteForceSIP(const QString& ReqMethod, std::int32_t AuthFailureCount,
                                       const QString& AddrIP, std::int32_t AddrPort,
                                       std::int32_t AddrType) override;

  private:
    void SetStatus(const QString& sStatus);
    // The agent of a session, while the server runs.
    TKezCallSession* AgentOf(std::uint64_t nSessionId) const;
    // Gives the session to a new agent for `number` ("101", "102"); null for any other number
    // and while the server is stopped.
    TKezCallSession* GiveToAgent(std::uint64_t nSessionId, const QString& number);
    // Drops the session's entry and frees its agent.
    void DropSession(std::uint64_t nSessionId);

    static TKezServerOpenAI* m_Self;
    IKezServerOpenAI* m_iServerOpenAI;
    TKezDemoSettings m_settings;
    std::unique_ptr<TKezCallSessionList> m_objSessionList;
    std::uint64_t m_nAudioDeviceOpenAI = 0;
};

}  // namespace KezHost
