/*
 * Finds a working UDP path to the remote peer and keeps it alive. Each round builds one Binding
 * Request, remembers its transaction id and hands the bytes to the owner for sending; incoming
 * messages are parsed and checked, then either answered or matched to a remembered round to select
 * the path. A per-thread timer object drives the rounds of the checks that joined it. Checks and
 * timer object point at each other without owning, so whichever goes first must clear the other's
 * pointer. There are no locks: calls for one peer belong on its media thread.
 */
#include "webrtc/stun_checks.h"

#include "webrtc/stun_message.h"

#include "runtime/dispatcher_thread.h"
#include "runtime/secure_random.h"
#include "runtime/thread_timer.h"

#include <algorithm>
#include <cstring>

namespace KezWebSTUN {
namespace {

// Transaction ids of the last rounds: a success must answer one of them. Rounds are
// 4000 ms apart, so a late answer to any of the last few still counts.
constexpr int kOutstandingRounds = 8;

// Gives -1 for anything but a decimal port from 1 to 65535. The five-character limit keeps the sum
// at 99999 or less, so it cannot overflow: "00080" gives 80, while "0", "65536" and "+80" give -1.
int ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5) return -1;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= 65535 ? port : -1;
}

}  // namespace

class CThreadStorageStunTick;

class CMainSTUN {
  public:
    explicit CMainSTUN(CKezLibSTUN& owner) : m_owner(owner) {}
    // The tick holds a plain pointer to this object, so it has to be removed before the memory
    // goes.
    ~CMainSTUN() { LeaveTick(); }

    void Start(const std::string& remoteUfrag, const std::string& remotePassword,
               const std::vector<std::string>& addresses, const std::vector<std::string>& ports) {
        Stop();
        m_remoteUfrag = remoteUfrag;
        m_remotePassword = remotePassword;
        // Addresses and ports pair up by index and the longer list is cut: three addresses with
        // two ports make two candidates.
        const std::size_t n = std::min(addresses.size(), ports.size());
        m_addresses.assign(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(n));
        m_ports.assign(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(n));
        // Must be set before SendRound(), which does nothing while the checks are not running.
        m_bRunning = true;
        SendRound();
        JoinTick();
    }

    // The local credentials stay, so checks can start again with them. Setting the outstanding
    // count to zero is enough to make late answers to earlier rounds fail the lookup.
    void Stop() {
        LeaveTick();
        m_bRunning = false;
        m_selectedAddress = 0;
        m_selectedPort = -1;
        m_remoteUfrag.clear();
        m_remotePassword.clear();
        m_addresses.clear();
        m_ports.clear();
        m_outstandingNext = 0;
        m_outstandingCount = 0;
    }

    void SendRound() {
        if (!m_bRunning) return;
        uint8_t transaction[kTransactionBytesSTUN];
        // When random bytes or the request cannot be had, this round is skipped and the checks
        // keep running, so a later round tries again.
        if (!SecureRandomBytes(transaction, sizeof transaction)) return;
        uint8_t request[kMaxBuiltSTUN];
        const int length =
            BuildRequestSTUN(request, transaction, m_remoteUfrag, m_localUfrag, m_remotePassword);
        if (length <= 0) return;
        // All candidates of a round get the same request, so a round takes one slot however many
        // candidates there are.
        Remember(transaction);
        // Candidates come first; OnSuccess() empties the list, which turns later rounds into
        // keep-alives to the selected address.
        if (!m_addresses.empty()) {
            for (std::size_t i = 0; i < m_addresses.size(); ++i) {
                const int port = ParsePort(m_ports[i]);
                if (port < 0) continue;
                // The address text belongs to the list, and the callback may empty that list by
                // stopping the checks or completing them; hence the test of both the flag and the
                // size before the loop goes on.
                m_owner.OnSendRequestCandidateSTUN(request, length, m_addresses[i].c_str(), port);
                // A callback may stop the checks.
                if (!m_bRunning || i >= m_addresses.size()) return;
            }
        } else if (m_selectedAddress != 0) {
            m_owner.OnSendRequestSelectedSTUN(request, length, m_selectedAddress, m_selectedPort);
        }
    }

    // Message types other than Binding Request and success are dropped. Requests are answered
    // whether or not checks are running, while a success counts only during running checks.
    void OnMessage(const uint8_t* data, int length, uint32_t ipv4, int port) {
        // Once a path is chosen, only its address and port are listened to.
        if (m_selectedAddress != 0 && (ipv4 != m_selectedAddress || port != m_selectedPort)) return;
        CMessageSTUN message;
        if (!ParseMessageSTUN(data, length, message)) return;
        if (!VerifyFingerprintSTUN(data, length, message)) return;
        if (message.type == kBindingRequestSTUN)
            OnRequest(data, length, message, ipv4, port);
        else if (message.type == kBindingSuccessSTUN)
            OnSuccess(data, length, message, ipv4, port);
    }

    // Set these before starting: the first round goes out inside Start() and already carries the
    // local fragment.
    void SetLocalCredentials(const std::string& ufrag, const std::string& password) {
        m_localUfrag = ufrag;
        m_localPassword = password;
    }

    // Called by the tick storage when the thread ends first.
    void TickGone() { m_pTick = nullptr; }

    CKezLibSTUN& m_owner;
    std::string m_localUfrag;
    std::string m_localPassword;
    std::string m_remoteUfrag;
    std::string m_remotePassword;
    std::vector<std::string> m_addresses;
    std::vector<std::string> m_ports;
    uint32_t m_selectedAddress = 0;
    int m_selectedPort = -1;
    bool m_bRunning = false;

  private:
    void OnRequest(const uint8_t* data, int length, const CMessageSTUN& message, uint32_t ipv4, int port) {
        // The sender names us first: with local fragment "ab" and remote "cd", the username must
        // be "ab:cd". Our own requests pass the two in the opposite order. Integrity is checked
        // with our password, and only once the names match.
        const bool known =
            message.hasUsername && message.usernameHasColon && message.usernameBefore == m_localUfrag &&
            message.usernameAfter == m_remoteUfrag &&
            VerifyIntegritySTUN(data, length, message, m_localPassword.data(), m_localPassword.size());
        uint8_t response[kMaxBuiltSTUN];
        // A success tells the sender the address and port its request came from; any mismatch gets
        // an error response instead. Neither selects a path.
        const int n = known ? BuildSuccessSTUN(response, message.transaction, ipv4, port, m_localPassword)
                            : BuildErrorSTUN(response, message.transaction);
        if (n > 0) m_owner.OnSendResponseSTUN(response, n, ipv4, port);
    }

    void OnSuccess(const uint8_t* data, int length, const CMessageSTUN& message, uint32_t ipv4, int port) {
        if (!m_bRunning || !IsOutstanding(message.transaction)) return;
        // Answers are checked with the remote password, requests with the local one.
        if (!VerifyIntegritySTUN(data, length, message, m_remotePassword.data(), m_remotePassword.size()))
            return;
        // The path is the answer's source, even if it was not among the listed candidates.
        // Selection and lists are updated before the callback, so a round started from it goes to
        // the new path. Answers to keep-alives also end here, so OnCompletedSTUN() repeats with
        // the same address and port.
        m_selectedAddress = ipv4;
        m_selectedPort = port;
        m_addresses.clear();
        m_ports.clear();
        m_owner.OnCompletedSTUN(ipv4, port);
    }

    // A ring of eight ids: the ninth round overwrites slot 0. With rounds from the 4000 ms timer
    // alone, an id stays valid for 32 seconds.
    void Remember(const uint8_t (&transaction)[kTransactionBytesSTUN]) {
        std::memcpy(m_outstanding[m_outstandingNext], transaction, kTransactionBytesSTUN);
        m_outstandingNext = (m_outstandingNext + 1) % kOutstandingRounds;
        m_outstandingCount = std::min(m_outstandingCount + 1, kOutstandingRounds);
    }

    // Looks only at filled slots, so the zeroed ones cannot match. A matched id is kept, and a
    // second answer to the same round is accepted too.
    bool IsOutstanding(const uint8_t (&transaction)[kTransactionBytesSTUN]) const {
        for (int i = 0; i < m_outstandingCount; ++i)
            if (std::memcmp(m_outstanding[i], transaction, kTransactionBytesSTUN) == 0) return true;
        return false;
    }

    void JoinTick();
    void LeaveTick();

    CThreadStorageStunTick* m_pTick = nullptr;
    uint8_t m_outstanding[kOutstandingRounds][kTransactionBytesSTUN] = {};
    int m_outstandingNext = 0;
    int m_outstandingCount = 0;
};

// One per WebRTC media thread, kept in the thread's storage: a 4000 ms timer and the
// thread's running checks.
class CThreadStorageStunTick final : public KezSystemWebRTC::CKezThreadStorageUI,
                                     public KezSystemWebRTC::CKezThreadTimerNodeUI {
  public:
    ~CThreadStorageStunTick() override;

    // The calling thread's tick, made on first use; null off a WebRTC dispatcher thread.
    static CThreadStorageStunTick* ForCurrentThread();

    void Add(CMainSTUN* checks) {
        // Adding twice must not give one peer two requests per tick.
        if (std::find(m_checks.begin(), m_checks.end(), checks) == m_checks.end()) m_checks.push_back(checks);
    }
    void Remove(CMainSTUN* checks) {
        auto it = std::find(m_checks.begin(), m_checks.end(), checks);
        if (it != m_checks.end()) m_checks.erase(it);
    }

    void OnTimer() override {
        // A round may stop other checks of this thread (through their owners): walk a copy
        // and skip those that left.
        const std::vector<CMainSTUN*> round = m_checks;
        for (CMainSTUN* checks : round)
            if (std::find(m_checks.begin(), m_checks.end(), checks) != m_checks.end()) checks->SendRound();
    }

  private:
    std::vector<CMainSTUN*> m_checks;
};

namespace {
thread_local CThreadStorageStunTick* t_tick = nullptr;
}

// The checks stay running but lose their timer; only SendRoundSTUN() or a new start brings further
// rounds. TickGone() does not touch the list, so it can be walked directly.
CThreadStorageStunTick::~CThreadStorageStunTick() {
    if (t_tick == this) t_tick = nullptr;
    for (CMainSTUN* checks : m_checks) checks->TickGone();
}

CThreadStorageStunTick* CThreadStorageStunTick::ForCurrentThread() {
    if (t_tick) return t_tick;
    if (!KezSystemWebRTC::GetThreadLoop()) return nullptr;
    auto* tick = new CThreadStorageStunTick;
    // Once added, the tick belongs to the thread's storage; if adding fails it is deleted here.
    // The timer and the cached pointer are set only after success, so a later call can try again.
    if (!KezSystemWebRTC::AddThreadStorage(tick)) {
        delete tick;
        return nullptr;
    }
    tick->StartTimer(kTickPeriodMsSTUN);
    t_tick = tick;
    return tick;
}

void CMainSTUN::JoinTick() {
    if (m_pTick) return;
    m_pTick = CThreadStorageStunTick::ForCurrentThread();
    if (m_pTick) m_pTick->Add(this);
}

// After TickGone() the pointer is null, so a tick that has already been destroyed is not touched.
void CMainSTUN::LeaveTick() {
    if (m_pTick) m_pTick->Remove(this);
    m_pTick = nullptr;
}

CKezLibSTUN::CKezLibSTUN() : m_pMain(std::make_unique<CMainSTUN>(*this)) {}

// Defined here because unique_ptr needs the complete CMainSTUN to delete it. Its destructor leaves
// the tick and calls no owner callback, which matters as the derived part is already gone.
CKezLibSTUN::~CKezLibSTUN() = default;

void CKezLibSTUN::SetLocalCredentialsSTUN(const std::string& ufrag, const std::string& password) {
    m_pMain->SetLocalCredentials(ufrag, password);
}

const std::string& CKezLibSTUN::GetLocalUfragSTUN() const {
    return m_pMain->m_localUfrag;
}

const std::string& CKezLibSTUN::GetLocalPasswordSTUN() const {
    return m_pMain->m_localPassword;
}

void CKezLibSTUN::StartChecksSTUN(const std::string& remoteUfrag, const std::string& remotePassword,
                                  const std::vector<std::string>& addresses,
                                  const std::vector<std::string>& ports) {
    m_pMain->Start(remoteUfrag, remotePassword, addresses, ports);
}

void CKezLibSTUN::StopChecksSTUN() {
    m_pMain->Stop();
}

void CKezLibSTUN::OnMessageSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) {
    m_pMain->OnMessage(data, length, ipv4, port);
}

// Extra rounds also take slots in the ring, so frequent calls shorten the time in which a late
// answer still counts.
void CKezLibSTUN::SendRoundSTUN() {
    m_pMain->SendRound();
}

// Stays true after a path is selected, until the checks are stopped.
bool CKezLibSTUN::IsRunningSTUN() const {
    return m_pMain->m_bRunning;
}

uint32_t CKezLibSTUN::GetSelectedAddressSTUN() const {
    return m_pMain->m_selectedAddress;
}

int CKezLibSTUN::GetSelectedPortSTUN() const {
    return m_pMain->m_selectedPort;
}

}  // namespace KezWebSTUN
