#pragma once
// ICE connectivity checks of one AI peer: Binding Requests to every UDP candidate of the
// service's answer, answers to the service's own requests, and selection of the remote
// address on the first verified success. Requests are repeated every 4000 ms by one tick
// per WebRTC media thread: to every candidate until one answered, then to the selected
// address as keep-alives. Everything runs on the peer's media thread; the component sends
// and reports only through its owner's five callbacks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KezWebSTUN {

inline constexpr uint32_t kTickPeriodMsSTUN = 4000;

class CMainSTUN;

class CKezLibSTUN {
  public:
    CKezLibSTUN();
    virtual ~CKezLibSTUN();
    CKezLibSTUN(const CKezLibSTUN&) = delete;
    CKezLibSTUN& operator=(const CKezLibSTUN&) = delete;

    // The username fragment and password our offer carries.
    void SetLocalCredentialsSTUN(const std::string& ufrag, const std::string& password);
    const std::string& GetLocalUfragSTUN() const;
    const std::string& GetLocalPasswordSTUN() const;

    // Stops running checks, keeps the remote credentials and candidates (addresses and
    // ports as texts, in answer order), sends a first round at once and joins the calling
    // thread's tick (made on first use; off a WebRTC dispatcher thread there is no tick and
    // rounds run only through SendRoundSTUN).
    void StartChecksSTUN(const std::string& remoteUfrag, const std::string& remotePassword,
                         const std::vector<std::string>& addresses, const std::vector<std::string>& ports);
    // Leaves the tick, forgets the selection, the remote credentials and the candidates.
    void StopChecksSTUN();
    // A datagram already recognised as STUN, with its source (IPv4 in network byte order).
    void OnMessageSTUN(const uint8_t* data, int length, uint32_t ipv4, int port);
    // One round of requests now: what the tick does.
    void SendRoundSTUN();

    bool IsRunningSTUN() const;
    // The selected remote address (network byte order, 0 = none) and port (-1 = none).
    uint32_t GetSelectedAddressSTUN() const;
    int GetSelectedPortSTUN() const;

  protected:
    // In order: a request to the selected address; a request to a candidate given as text;
    // a response to the source of a request; checks completed with the selected address;
    // checks failed (nothing in this component raises it).
    virtual void OnSendRequestSelectedSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) = 0;
    virtual void OnSendRequestCandidateSTUN(const uint8_t* data, int length, const char* address,
                                            int port) = 0;
    virtual void OnSendResponseSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) = 0;
    virtual void OnCompletedSTUN(uint32_t ipv4, int port) = 0;
    virtual void OnFailedSTUN(const char* text) = 0;

  private:
    friend class CMainSTUN;
    std::unique_ptr<CMainSTUN> m_pMain;
};

}  // namespace KezWebSTUN
