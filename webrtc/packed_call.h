#pragma once
// Packed calls: a synchronous call of an object's operation on the object's dispatcher
// thread. The caller packs the object and the arguments into 15 words on its own stack,
// posts message 100 + n (n = the number of arguments) with the operation's stub as the
// pointer and the packed call as the value, and waits; the thread's dispatcher unpacks
// the words, runs the operation and stores its result in the last word. Everything the
// caller passes stays valid while it waits, so texts travel as pointers.
//
// Word rules: integers and Booleans travel as words, texts (narrow UTF-8 or UTF-16) as
// pointers to their zero-terminated text, a double as a pointer to the caller's double.
// A Boolean result is widened to a word; an operation without a result stores 0, and so
// does a call that never ran, which therefore reads as false.

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

namespace KezServerOpenAI {

inline constexpr int32_t kPackedCallBase = 100;
inline constexpr std::size_t kPackedCallMaxArgs = 13;
inline constexpr std::size_t kPackedCallResult = 14;

struct CPackedCall {
    uint64_t word[15] = {};  // 0 the object, 1 to 13 the arguments, 14 the result
};

// The body every thread that takes packed calls uses for its messages: for code 100 + n
// (n from 0 to 13) runs `stub` on the packed call at `value` and returns true; any other
// code is left alone and gives false.
bool DispatchPackedCall(int32_t code, void* stub, uint64_t value);

namespace PackedDetail {

template <class T>
inline constexpr bool kPackable =
    std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, double> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, const char16_t*>;

template <class T>
uint64_t PackWord(const T& v) {
    static_assert(kPackable<T>, "an operation takes Booleans, integers, doubles and texts only");
    if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_same_v<T, double>) {
        return reinterpret_cast<uint64_t>(&v);
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uint64_t>(v);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        return static_cast<uint64_t>(v);
    }
}

template <class T>
T UnpackWord(uint64_t w) {
    if constexpr (std::is_same_v<T, bool>) {
        return w != 0;
    } else if constexpr (std::is_same_v<T, double>) {
        return *reinterpret_cast<const double*>(w);
    } else if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(w);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<int64_t>(w));
    } else {
        return static_cast<T>(w);
    }
}

template <class>
using Word = uint64_t;

template <class M>
struct Method;

template <class C, class R, class... P>
struct Method<R (C::*)(P...)> {
    using Object = C;
    using Args = std::tuple<std::decay_t<P>...>;
    static constexpr std::size_t kArity = sizeof...(P);
    static_assert(kArity <= kPackedCallMaxArgs, "at most 13 arguments fit a packed call");
    static_assert(std::is_void_v<R> || std::is_same_v<R, bool>, "operations return a Boolean or nothing");

    // The stub: object word first, then one word per argument.
    template <R (C::*M)(P...)>
    static uint64_t Stub(uint64_t self, Word<P>... words) {
        C* object = reinterpret_cast<C*>(self);
        if constexpr (std::is_void_v<R>) {
            (object->*M)(UnpackWord<std::decay_t<P>>(words)...);
            return 0;
        } else {
            return (object->*M)(UnpackWord<std::decay_t<P>>(words)...) ? 1 : 0;
        }
    }
};

}  // namespace PackedDetail

// The message code of operation `M`.
template <auto M>
inline constexpr int32_t kPackedCode = kPackedCallBase +
                                       static_cast<int32_t>(PackedDetail::Method<decltype(M)>::kArity);

// Calls `M` on `object` on `thread` (a dispatcher thread whose message hook runs
// DispatchPackedCall) and waits for it; the result word, 0 when the call did not run.
template <auto M, class Thread, class... A>
uint64_t PostPackedCall(Thread& thread, typename PackedDetail::Method<decltype(M)>::Object* object,
                        A&&... args) {
    using Info = PackedDetail::Method<decltype(M)>;
    static_assert(sizeof...(A) == Info::kArity, "wrong number of arguments");
    // The arguments live here, in the operation's own types, until the call returned.
    typename Info::Args values(std::forward<A>(args)...);
    CPackedCall call;
    call.word[0] = reinterpret_cast<uint64_t>(object);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((call.word[I + 1] = PackedDetail::PackWord(std::get<I>(values))), ...);
    }
    (std::make_index_sequence<Info::kArity>{});
    void* stub = reinterpret_cast<void*>(&Info::template Stub<M>);
    if (!thread.PostMessageToThread(kPackedCode<M>, stub, reinterpret_cast<uint64_t>(&call), true, false))
        return 0;
    return call.word[kPackedCallResult];
}

}  // namespace KezServerOpenAI
