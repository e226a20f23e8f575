#pragma once
// The call frame of an API operation: it lives on the caller's stack while the caller
// waits, one machine word per entry: the core object, the operation's arguments in the
// order of its parameters, then the result word. Texts travel as pointers to the
// caller's characters (valid through the wait); a text result travels as a newly
// allocated string object that the facade takes over and frees.

#include <cstdint>
#include <type_traits>

#include "runtime/kez_string.h"

class CKezServerMainSIP;

// Message ids 100 + the number of packed arguments.
inline constexpr int32_t kFirstOperationMessageSIP = 100;
inline constexpr int32_t kLastOperationMessageSIP = 113;
inline constexpr uint32_t kMaxPackedSIP = kLastOperationMessageSIP - kFirstOperationMessageSIP;

struct CCallFrameSIP {
    CKezServerMainSIP* core;
    uintptr_t words[kMaxPackedSIP + 1];
};

// Runs one operation on the server thread: unpacks the first `packed` words and stores
// the result after them.
using OperationEntrySIP = void (*)(CCallFrameSIP& frame, uint32_t packed);

template <class T>
uintptr_t PackWordSIP(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<uintptr_t>(static_cast<intptr_t>(value));
    } else {
        static_assert(std::is_pointer_v<T>, "arguments are integers or pointers");
        return reinterpret_cast<uintptr_t>(value);
    }
}

template <class T>
T UnpackWordSIP(uintptr_t word) {
    if constexpr (std::is_same_v<T, bool>) {
        return word != 0;
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(word);
    } else {
        return reinterpret_cast<T>(word);
    }
}

// A result's way through the result word: a Boolean in its low byte, an identifier or
// code in 32 bits, a 64-bit value whole, a text as a string object of the heap.
template <class R>
struct ResultWordSIP;

template <>
struct ResultWordSIP<bool> {
    static uintptr_t From(bool value) { return value ? 1 : 0; }
    static uintptr_t Failure(bool value) { return From(value); }
    static bool To(uintptr_t word) { return (word & 0xFF) != 0; }
};

template <>
struct ResultWordSIP<int32_t> {
    static uintptr_t From(int32_t value) { return static_cast<uint32_t>(value); }
    static uintptr_t Failure(int32_t value) { return From(value); }
    static int32_t To(uintptr_t word) { return static_cast<int32_t>(static_cast<uint32_t>(word)); }
};

template <>
struct ResultWordSIP<int64_t> {
    static uintptr_t From(int64_t value) { return static_cast<uintptr_t>(value); }
    static uintptr_t Failure(int64_t value) { return From(value); }
    static int64_t To(uintptr_t word) { return static_cast<int64_t>(word); }
};

template <>
struct ResultWordSIP<CSysStringA> {
    static uintptr_t From(CSysStringA&& value) {
        return reinterpret_cast<uintptr_t>(new CSysStringA(std::move(value)));
    }
    static uintptr_t Failure(const CSysStringA&) { return 0; }
    // Takes the string object over and frees it.
    static CSysStringA To(uintptr_t word) {
        CSysStringA text;
        if (auto* object = reinterpret_cast<CSysStringA*>(word)) {
            text = std::move(*object);
            delete object;
        }
        return text;
    }
};
