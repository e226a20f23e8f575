/*
 * Keeps named peers and the dial keys that lead to them, and resolves a dialled number to a peer
 * name, key and value. The pool owns its peer and key records; prefixes_ is a second index onto
 * some of the key records and owns nothing. A peer must be added before its dial keys, and entries
 * leave prefixes_ before their records are deleted. Names and keys are looked up in lower case,
 * while results carry the original spelling.
 */
#include "sip/layer/server_peer_pool.h"

#include <cstring>

namespace KezServerSIP {

CKezServerPeerPool::CKezServerPeerPool() = default;

// FreePeerRecords repeats the first two steps, which is harmless because the maps are empty by
// then.
CKezServerPeerPool::~CKezServerPeerPool() {
    ClearPrefixes();
    FreeKeyRecords();
    FreePeerRecords();
}

CSysStringA CKezServerPeerPool::Key(const char* text) {
    CSysStringA key(text);
    key.MakeLower();  // ASCII letters only
    return key;
}

bool CKezServerPeerPool::AddPeer(const char* name, int32_t type) {
    if (!name || !*name) {
        SetError(kErrorBadParameter, "");
        return false;
    }
    // Adding a known name replaces the peer and drops its dial keys too, so they must be added
    // again afterwards.
    RemovePeer(name);
    auto* record = new PeerRecord;
    record->name.AssignText(name);
    record->type = type;
    if (!peers_.Insert(Key(name), record)) {
        delete record;
        SetError(kErrorBadParameter, "");
        return false;
    }
    return true;
}

bool CKezServerPeerPool::GetPeerType(const char* name, int32_t& type) {
    if (!name || !*name) return false;
    PeerRecord* record = nullptr;
    // A peer stored with a type other than 0 or 1 is reported like a missing one, and the caller's
    // type stays untouched.
    if (peers_.Lookup(Key(name).GetText(), record) && (record->type == 0 || record->type == 1)) {
        type = record->type;
        return true;
    }
    SetError(kErrorNoSuchValue, "");
    return false;
}

void CKezServerPeerPool::RemovePeer(const char* name) {
    if (!name || !*name) return;
    PeerRecord* record = nullptr;
    if (!peers_.Remove(Key(name).GetText(), &record)) return;
    for (CSysStringList::Node* node = record->keys.GetHead(); node; node = node->next) {
        // The peer's list holds keys as they were given, so each is lowered again to match the
        // map.
        CSysStringA key = Key(node->text.GetText());
        KeyRecord* keyRecord = nullptr;
        if (!keys_.Remove(key.GetText(), &keyRecord)) continue;
        // This has to come before the delete, or FindPrefix could reach a freed record.
        if (keyRecord->prefix) prefixes_.Remove(key.GetText());
        delete keyRecord;
    }
    delete record;
}

void CKezServerPeerPool::FreePeerRecords() {
    // Key records point at peers: they go first, or they would dangle.
    ClearPrefixes();
    FreeKeyRecords();
    peers_.RemoveAllWith([](PeerRecord*& record) { delete record; });
}

void CKezServerPeerPool::FreeKeyRecords() {
    ClearPrefixes();
    keys_.RemoveAllWith([](KeyRecord*& record) {
        // The peer's list keeps the key text; a later RemovePeer finds no record for it.
        delete record;
    });
}

void CKezServerPeerPool::ClearPrefixes() {
    prefixes_.RemoveAll();
}

bool CKezServerPeerPool::AddDialKey(const char* peerName, const char* key, int32_t value, bool prefix) {
    if (!peerName || !*peerName || !key || !*key) {
        SetError(kErrorBadParameter, "");
        return false;
    }
    PeerRecord* peer = nullptr;
    if (!peers_.Lookup(Key(peerName).GetText(), peer)) {
        SetError(kErrorNoSuchValue, "");
        return false;
    }
    CSysStringA lowered = Key(key);
    // The record keeps the original spelling and the map the lowered one: key "Sales" is stored
    // under "sales", so dialling "SALES" finds it and returns "Sales".
    auto* record = new KeyRecord{peer, CSysStringA(key), value, prefix};
    if (!keys_.Insert(lowered, record)) {
        delete record;
        SetError(kErrorBadParameter, "");
        return false;
    }
    if (prefix) prefixes_.Insert(lowered, record);
    peer->keys.AddTail(key);
    return true;
}

bool CKezServerPeerPool::Found(KeyRecord* record, CSysStringA& peerName, CSysStringA& key, int32_t& value) {
    peerName.AssignString(record->peer->name);
    key.AssignString(record->key);
    value = record->value;
    return true;
}

// The first match in the map's order wins; lengths are not compared. With prefixes "00" and
// "0049", the number "0049301" fits both and gets whichever is visited first. ForEach goes on
// after a match, hence the test for an existing winner. A number shorter than the prefix fails at
// its terminating zero.
CKezServerPeerPool::KeyRecord* CKezServerPeerPool::FindPrefix(const CSysStringA& number) {
    KeyRecord* winner = nullptr;
    prefixes_.ForEach([&](const CSysStringA& lowered, KeyRecord* record) {
        if (winner || lowered.IsEmpty()) return;
        if (std::strncmp(number.GetText(), lowered.GetText(),
                         static_cast<std::size_t>(lowered.GetLength())) == 0)
            winner = record;
    });
    return winner;
}

// Tries either exact keys or prefixes, never both. Prefix keys are in keys_ too, so exact mode
// finds them when the whole number equals the key. On failure the outputs keep their old contents.
bool CKezServerPeerPool::ResolveDialNumber(const char* dialNumber, bool prefixMode, CSysStringA& peerName,
                                           CSysStringA& key, int32_t& value) {
    if (!dialNumber || !*dialNumber) return false;
    CSysStringA number = Key(dialNumber);
    if (!prefixMode) {
        KeyRecord* record = nullptr;
        if (keys_.Lookup(number.GetText(), record)) return Found(record, peerName, key, value);
        SetError(kErrorNoSuchValue, "");
        return false;
    }
    if (KeyRecord* winner = FindPrefix(number)) return Found(winner, peerName, key, value);
    SetError(kErrorNoSuchValue, "");
    return false;
}

// Tries an exact key first and then the prefixes, so a full match beats a prefix. A miss sets no
// error: the caller recognises it by the empty peer name and the value -1 set at the start.
void CKezServerPeerPool::ResolveIncoming(const char* dialNumber, CSysStringA& peerName, CSysStringA& key,
                                         int32_t& value) {
    peerName.Empty();
    key.Empty();
    value = -1;
    if (!dialNumber || !*dialNumber) return;
    CSysStringA number = Key(dialNumber);
    KeyRecord* record = nullptr;
    if (keys_.Lookup(number.GetText(), record)) {
        Found(record, peerName, key, value);
        return;
    }
    if ((record = FindPrefix(number))) Found(record, peerName, key, value);
}

}  // namespace KezServerSIP
