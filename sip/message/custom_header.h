#pragma once
// Custom headers the host configures per request kind; the SIP core adds them to every
// request of that kind. Kind 6 is the out-of-dialog NOTIFY.

#include <memory>

#include "runtime/kez_list.h"
#include "runtime/kez_string.h"
#include "runtime/string_list.h"

class CMsgSIP;

class CCustomHeaderListSIP {
  public:
    struct Pair {
        CSysStringA name;
        CSysStringA value;
    };

    bool Add(const char* name, const char* value);
    // Appends every name to one list and every value to the other, in order.
    void Split(CSysStringList& names, CSysStringList& values) const;
    // Removes the first pair of that name (compared without regard to case).
    void Remove(const char* name);
    void RemoveAll() { list_.RemoveAll(); }
    int GetCount() const { return static_cast<int>(list_.GetCount()); }
    const CKezList<Pair>& Pairs() const { return list_; }

  private:
    CKezList<Pair> list_;
};

class CCustomHeaderTableSIP {
  public:
    static constexpr int kKinds = 7;
    static constexpr int kKindNotify = 6;

    // Starts the NOTIFY counter at a random value the first time.
    CCustomHeaderTableSIP();

    // Frees the kind's list, then adds one pair per position of the shorter list.
    void Replace(int kind, const CSysStringList& names, const CSysStringList& values);
    // Creates the kind's list on first use and appends the pair; false for a bad kind.
    bool Add(int kind, const char* name, const char* value);
    void RemoveKind(int kind);
    // One CMsgSIP::AddCustomHeader per pair of the kind, in order.
    void ApplyTo(CMsgSIP& msg, int kind) const;
    const CCustomHeaderListSIP* GetKind(int kind) const {
        return kind >= 0 && kind < kKinds ? lists_[kind].get() : nullptr;
    }

  private:
    std::unique_ptr<CCustomHeaderListSIP> lists_[kKinds];
};

// The CSeq number of the next NOTIFY, counted up by each one built.
int32_t NextNotifyCSeqSIP();

// The preferred text when not empty, else the first fallback when not empty, else the
// second fallback.
void ChooseTextSIP(const char* secondFallback, const char* firstFallback, const char* preferred,
                   CSysStringA& out);
