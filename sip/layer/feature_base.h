#pragma once
// What every feature pair of the SIP layer shares. The base class of a pair (named
// CKezTele plus the feature's name) keeps the feature's own last error: an operation
// that fails copies the error of the object that failed (the core adapter or the
// call-session object) into it. The derived class (CKez plus the name) holds the owner,
// the layer's main object, and passes the events that leave the layer to it.

#include <cstdint>
#include <utility>

#include "runtime/kez_string.h"

class CSIPLayerExMain;

template <class Root>
class CKezTeleFeature : public Root {
  public:
    int32_t LastError() const { return lastError_; }

  protected:
    // The root's error (the adapter's or the call-session object's) on failure.
    bool Keep(bool ok) {
        if (!ok) lastError_ = this->GetLastError();
        return ok;
    }
    int32_t KeepId(int32_t id) {
        if (id == -1) lastError_ = this->GetLastError();
        return id;
    }
    CSysStringA KeepText(CSysStringA text) {
        if (text.IsEmpty()) lastError_ = this->GetLastError();
        return text;
    }
    bool Fail(int32_t code) {
        lastError_ = code;
        return false;
    }

    int32_t lastError_ = 0;
};

template <class Base>
class CKezFeatureOf : public Base {
  public:
    void SetOwner(CSIPLayerExMain* owner) { owner_ = owner; }
    CSIPLayerExMain* Owner() const { return owner_; }

  protected:
    // Record N to the host's thread through the owner.
    template <int32_t N, class... A>
    void Relay(A&&... args);

    CSIPLayerExMain* owner_ = nullptr;
};
