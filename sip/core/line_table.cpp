/*
 * Keeps the upstream lines by id and decides which of them a received request belongs to. AddLine
 * captures a line's server address through the socket layer; FindLineForRequest later compares it
 * with the request's source, while FindCatchAllLine goes by transport. The table owns its entries,
 * so a pointer from a lookup is good only until that line is removed or replaced.
 */
#include "sip/core/line_table.h"

#include <cstring>
#include <string>

#include "sip/core/core_kinds.h"
#include "sip/message/sip_core_services.h"

namespace {

std::string Upper(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Outbound-only lines have type 3, above kTypeTLS, and drop out here; a catch-all line has no
// captured server address to compare.
bool Matchable(const CLineEntrySIP& line) {
    return line.Type() >= CLineEntrySIP::kTypeUDP && line.Type() <= CLineEntrySIP::kTypeTLS &&
           !line.IsCatchAll();
}

}  // namespace

bool CLineEntrySIP::IsCatchAll() const {
    return std::strcmp(serverHost_.GetText(), "255.255.255.255") == 0 &&
           (serverPort_ == 0 || serverPort_ == -1);
}

bool CLineEntrySIP::ConnectPeer(CSocketServiceSIP& socket) {
    if (IsCatchAll()) return true;
    if (socket.ConnectPeerSIP(server)) return true;
    lastError_ = socket.LastErrorSIP();
    return false;
}

bool CLineTableSIP::AddLine(CSocketServiceSIP& socket, int32_t id, int32_t type, const char* addressOfRecord,
                            const char* user, const char* login, const char* password, const char* realm,
                            const char* serverHost, int32_t serverPort) {
    if (type < CLineEntrySIP::kTypeUDP || type > CLineEntrySIP::kTypeUDPOutboundOnly) {
        lastError_ = kBadParameter;
        return false;
    }
    // The entry joins the table only once its address is captured, so a failure adds nothing and
    // leaves an earlier line with this id in place.
    auto line = std::make_unique<CLineEntrySIP>();
    line->id_ = id;
    line->type_ = type;
    line->ownAddress.AssignText(addressOfRecord);
    line->user.AssignText(user);
    line->authLogin.AssignText(login);
    line->password_.AssignText(password);
    line->realm.AssignText(realm);
    line->serverHost_.AssignText(serverHost);
    line->serverPort_ = serverPort;
    if (!line->IsCatchAll() && !socket.CapturePeerSIP(line->Transport(), serverHost,
                                                      serverPort > 0 ? serverPort : 0, line->server)) {
        lastError_ = socket.LastErrorSIP();
        return false;
    }
    lines_[id] = std::move(line);
    return true;
}

void CLineTableSIP::RemoveLine(int32_t id) {
    lines_.erase(id);
}

CLineEntrySIP* CLineTableSIP::Find(int32_t id) const {
    auto it = lines_.find(id);
    return it == lines_.end() ? nullptr : it->second.get();
}

CLineEntrySIP* CLineTableSIP::FindLineForRequest(const char* user, const CAddrSIP& source) const {
    CLineEntrySIP* only = nullptr;
    int count = 0;
    for (const auto& [id, line] : lines_) {
        if (Matchable(*line) && line->server.IsSame(source)) {
            only = line.get();
            ++count;
        }
    }
    // A single line at the source gets the request whatever its user; only a tie needs the user.
    if (count == 1) return only;
    if (count == 0) return nullptr;
    // A null or empty user is found in every address, so the lowest id at that server wins.
    const std::string wanted = Upper(user);
    for (const auto& [id, line] : lines_) {
        if (Matchable(*line) && line->server.IsSame(source) &&
            Upper(line->ownAddress.GetText()).find(wanted) != std::string::npos)
            return line.get();
    }
    return nullptr;
}

CLineEntrySIP* CLineTableSIP::FindCatchAllLine(const CAddrSIP& source) const {
    // No line type is -1, so a source with none of the three transports finds nothing.
    int transport = -1;
    if (source.IsUDP()) transport = kTransportUDP;
    if (source.IsTCP()) transport = kTransportTCP;
    if (source.IsTLS()) transport = kTransportTLS;
    for (const auto& [id, line] : lines_) {
        if (line->IsCatchAll() && line->Type() <= CLineEntrySIP::kTypeTLS && line->Type() == transport)
            return line.get();
    }
    return nullptr;
}
