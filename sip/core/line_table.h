#pragma once
// The lines to upstream servers, by line id, and which line a received request belongs
// to.
//
// Everything here runs on the SIP server thread only.

#include <cstdint>
#include <map>
#include <memory>

#include "runtime/kez_string.h"
#include "sip/message/addr_sip.h"
#include "sip/message/request_builders.h"

class CSocketServiceSIP;

// One line: the identity and credentials at its server, and the server's address. What
// the request builders read is the CLineRecordSIP part (its own address is the line's
// address of record).
class CLineEntrySIP : public CLineRecordSIP {
  public:
    static constexpr int32_t kTypeUDP = 0;
    static constexpr int32_t kTypeTCP = 1;
    static constexpr int32_t kTypeTLS = 2;
    // UDP, and never matched to received requests.
    static constexpr int32_t kTypeUDPOutboundOnly = 3;

    int32_t Id() const { return id_; }
    int32_t Type() const { return type_; }
    // The transport of the server address: 0 UDP, 1 TCP, 2 TLS.
    int32_t Transport() const { return type_ == kTypeTCP ? 1 : type_ == kTypeTLS ? 2 : 0; }
    const CSysStringA& AddressOfRecord() const { return ownAddress; }
    const CSysStringA& Password() const { return password_; }
    const CSysStringA& ServerHost() const { return serverHost_; }
    int32_t ServerPort() const { return serverPort_; }
    const CAddrSIP& ServerAddress() const { return server; }
    // Takes requests from any source that no other line or user claims; it cannot be
    // dialled through.
    bool IsCatchAll() const;
    int32_t GetLastError() const { return lastError_; }
    // Connects the server address (a TCP or TLS line's connection); false keeps the
    // socket layer's code as the line's last error.
    bool ConnectPeer(CSocketServiceSIP& socket);

  private:
    friend class CLineTableSIP;
    int32_t lastError_ = 0;
    int32_t id_ = 0;
    int32_t type_ = kTypeUDP;
    CSysStringA password_;
    CSysStringA serverHost_;
    int32_t serverPort_ = 0;
};

class CLineTableSIP {
  public:
    static constexpr int32_t kBadParameter = 247;

    // A new line; unless it is the catch-all line its server address is captured through
    // `socket` for the line's transport. False with the socket layer's code as the last
    // error when that fails.
    bool AddLine(CSocketServiceSIP& socket, int32_t id, int32_t type, const char* addressOfRecord,
                 const char* user, const char* login, const char* password, const char* realm,
                 const char* serverHost, int32_t serverPort);
    void RemoveLine(int32_t id);
    void RemoveAll() { lines_.clear(); }
    CLineEntrySIP* Find(int32_t id) const;
    CLineEntrySIP* FindById(int32_t id) const { return Find(id); }
    // The line a request from `source` for `user` (its Request-URI user, or its To user)
    // belongs to: the one line at that server, or among several the first whose address of
    // record holds the user (without regard to case). Outbound-only lines never match.
    CLineEntrySIP* FindLineForRequest(const char* user, const CAddrSIP& source) const;
    // The catch-all line that takes requests over the source's transport.
    CLineEntrySIP* FindCatchAllLine(const CAddrSIP& source) const;
    uint32_t Count() const { return static_cast<uint32_t>(lines_.size()); }
    int32_t GetLastError() const { return lastError_; }

  private:
    std::map<int32_t, std::unique_ptr<CLineEntrySIP>> lines_;
    int32_t lastError_ = 0;
};
