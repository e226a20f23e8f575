/*
 * Owns one heap-allocated buffer per key: AddDigit creates or extends it, TestAndSet marks it as
 * seen by a tick, and Remove, RemoveAll or the destructor frees it.
 */
#include "sip/layer/digit_buffers.h"

CDigitBuffersSIP::~CDigitBuffersSIP() {
    RemoveAll();
}

CSysStringA CDigitBuffersSIP::MakeKey(int32_t session, int32_t index, int32_t type) {
    CSysStringA key;
    key.Format("%d-%d-%d", session, index, type);
    return key;
}

void CDigitBuffersSIP::AddDigit(int32_t session, int32_t index, int32_t type, const char* digit) {
    const CSysStringA key = MakeKey(session, index, type);
    if (CDigitBufferSIP** found = buffers_.Find(key.GetText())) {
        (*found)->digits.Append(digit ? digit : "");
        (*found)->reported = false;
        return;
    }
    auto* buffer = new CDigitBufferSIP{session, index, CSysStringA(digit), type, false};
    if (!buffers_.Insert(key, buffer)) delete buffer;
}

CSysStringA CDigitBuffersSIP::TakeDigits(const char* key) const {
    CDigitBufferSIP* const* found = buffers_.Find(key);
    // The buffer itself stays in the table, so a caller that reports the digits must also call
    // Remove or they will be reported again.
    return found ? (*found)->digits : CSysStringA();
}

bool CDigitBuffersSIP::TestAndSet(const char* key) {
    CDigitBufferSIP** found = buffers_.Find(key);
    if (!found) return false;
    if ((*found)->reported) return true;
    (*found)->reported = true;
    return false;
}

bool CDigitBuffersSIP::Remove(const char* key) {
    CDigitBufferSIP* buffer = nullptr;
    // The table hands the stored pointer back through the second argument, because it has to be
    // deleted here.
    if (!buffers_.Remove(key, &buffer)) return false;
    delete buffer;
    return true;
}

void CDigitBuffersSIP::RemoveAll() {
    buffers_.RemoveAllWith([](CDigitBufferSIP*& buffer) { delete buffer; });
}
