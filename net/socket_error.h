#pragma once
// Socket failures are reported once, as one line, to a process-wide sink, and their code
// is kept as the process-wide last socket error that the SIP facade answers with.

#include <cstdint>
#include <string>

class CSocketPeerHandle;

inline constexpr std::size_t kSocketErrorLineSize = 2048;

// The sink. Reports arrive from any thread at any moment, so they must never reach a
// sink that is only partly built or already partly destroyed (the virtual call would
// land in a pure virtual or in freed members). A sink therefore installs itself as the
// last step of its own constructor and uninstalls itself as the first step of its
// destructor (the last one installed wins; uninstalling waits for a report still being
// delivered to it):
//
//     CMySink() { ...; InstallSocketErrorHandler(); }
//     ~CMySink() override { UninstallSocketErrorHandler(); ... }
//
// OnSocketError runs on whatever thread failed and must hand the line on, not block.
class CKezSocketErrorHandler {
  public:
    // Uninstalls the sink if it is still installed.
    virtual ~CKezSocketErrorHandler();
    CKezSocketErrorHandler(const CKezSocketErrorHandler&) = delete;
    CKezSocketErrorHandler& operator=(const CKezSocketErrorHandler&) = delete;

    virtual void OnSocketError(int32_t code, const char* text) = 0;

  protected:
    CKezSocketErrorHandler() = default;
    void InstallSocketErrorHandler();
    void UninstallSocketErrorHandler();
};

// Transport 0 UDP, 1 TCP, 2 TLS, -1 none; sysError is an errno value, -1 for none.
void ReportSocketError(int transport, int sysError, int32_t code, const char* address, int port);
inline void ReportSocketError(int transport, int sysError, int32_t code, const std::string& address,
                              int port) {
    ReportSocketError(transport, sysError, code, address.c_str(), port);
}
void ReportSocketErrorForHandle(int transport, int32_t code, const CSocketPeerHandle& handle);

// Records a code without reporting it (an address in use is expected by port allocators).
void SetLastSocketErrorCode(int32_t code);
int32_t GetLastSocketErrorCode();

// "ThreadName: %s, KezError: %s [%d], SysError: %s [%d], SocketType: %s, Addr: %s:%d".
std::string FormatSocketErrorLine(const char* threadName, int transport, int sysError, int32_t code,
                                  const char* address, int port);

namespace KezSocketWebRTC {

// Where WebRTC-side socket errors go when a receiver is installed; none is by default,
// so those lines are formatted and dropped.
class CSocketErrorTargetWebRTC {
  public:
    virtual void OnSocketErrorCode(int32_t code) = 0;
    // `line` is valid for the call only; the target copies what it keeps.
    virtual void OnSocketErrorText(int32_t code, const char* line) = 0;

  protected:
    ~CSocketErrorTargetWebRTC() = default;
};

void SetSocketErrorTargetWebRTC(CSocketErrorTargetWebRTC* target);

// Texts of the WebRTC socket's own codes (301-303, 305, 306); empty for any other.
const char* SocketErrorTextWebRTC(int32_t code);
std::string FormatSocketErrorLineWebRTC(const char* threadName, int sysError, int32_t code,
                                        const char* codeText, const char* address, int port);
void ReportSocketErrorWebRTC(int sysError, int32_t code, const char* codeText, const char* address, int port);
void PostSocketErrorCodeWebRTC(int32_t code);
void PostSocketErrorTextWebRTC(int32_t code, const char* text);

}  // namespace KezSocketWebRTC
