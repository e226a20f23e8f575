#pragma once
// The SIP side's registry of named peers: each local user (type 0) and line (type 1) the
// host added, so that a name given to a dial, a chat message or a recording leg tells the
// layer which kind of peer it is. It also keeps dial keys bound to peers, with which an
// incoming call's dial number is resolved before the host hears of the call. Names match
// without regard to ASCII case; nothing else is folded. Host's thread only, no lock.

#include <cstdint>
#include <memory>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "runtime/string_list.h"

namespace KezServerSIP {

class CKezServerPeerPool {
  public:
    static constexpr uint32_t kBuckets = 2048;
    static constexpr int32_t kErrorBadParameter = 247;
    static constexpr int32_t kErrorNoSuchValue = 253;

    struct PeerRecord {
        CSysStringA name;  // as added
        int32_t type = -1;
        CSysStringList keys;  // dial keys bound to this peer
    };
    struct KeyRecord {
        PeerRecord* peer = nullptr;
        CSysStringA key;
        int32_t value = -1;
        bool prefix = false;
    };

    CKezServerPeerPool();
    virtual ~CKezServerPeerPool();
    CKezServerPeerPool(const CKezServerPeerPool&) = delete;
    CKezServerPeerPool& operator=(const CKezServerPeerPool&) = delete;

    // False with 247 for an empty name. A name is registered once: the newer replaces the
    // older, with its dial keys.
    bool AddPeer(const char* name, int32_t type);
    // False without an error for an empty name; 253 for an unknown one.
    bool GetPeerType(const char* name, int32_t& type);
    void RemovePeer(const char* name);
    void FreePeerRecords();
    void FreeKeyRecords();
    void ClearPrefixes();
    // False without an error for an empty number; 253 when nothing matches. In prefix mode
    // the first key in table order that starts the number wins, not the longest.
    bool ResolveDialNumber(const char* dialNumber, bool prefixMode, CSysStringA& peerName, CSysStringA& key,
                           int32_t& value);
    // The resolution of an incoming call: the dial key's peer, or empty texts and -1.
    // Sets no error: a call that matches no key is the normal case, and leaving an error
    // behind would let a host read a later call's code after its own failure.
    void ResolveIncoming(const char* dialNumber, CSysStringA& peerName, CSysStringA& key, int32_t& value);

    // Binds a dial key to a registered peer (the host interface offers no way to add one;
    // the registry keeps the mechanism for its owner and tests).
    bool AddDialKey(const char* peerName, const char* key, int32_t value, bool prefix);

    uint32_t PeerCount() const { return peers_.GetCount(); }
    uint32_t KeyCount() const { return keys_.GetCount(); }
    uint32_t PrefixCount() const { return prefixes_.GetCount(); }

  protected:
    // Stores the code and text as the SIP side's last error.
    virtual void SetError(int32_t code, const char* text) = 0;

  private:
    static CSysStringA Key(const char* text);
    // The first prefix key in table order that starts `number` (lower-cased).
    KeyRecord* FindPrefix(const CSysStringA& number);
    bool Found(KeyRecord* record, CSysStringA& peerName, CSysStringA& key, int32_t& value);

    CKezHash<CSysStringA, PeerRecord*> peers_{kBuckets};
    CKezHash<CSysStringA, KeyRecord*> keys_{kBuckets};
    CKezHash<CSysStringA, KeyRecord*> prefixes_{kBuckets};
};

}  // namespace KezServerSIP
