/*
 * Turns a posted message back into a call: the code gives the argument count, which picks a runner
 * that passes the packed words to the stub and stores its result for the waiting caller.
 */
#include "webrtc/packed_call.h"

#include <array>

namespace KezServerOpenAI {

namespace {

using Runner = uint64_t (*)(void* stub, const uint64_t* words);

// Calls a stub that takes the object word and N argument words.
template <std::size_t... I>
uint64_t RunStub(void* stub, const uint64_t* words, std::index_sequence<I...>) {
    using Stub = uint64_t (*)(uint64_t, PackedDetail::Word<std::integral_constant<std::size_t, I>>...);
    return reinterpret_cast<Stub>(stub)(words[0], words[I + 1]...);
}

template <std::size_t N>
uint64_t RunStubOf(void* stub, const uint64_t* words) {
    return RunStub(stub, words, std::make_index_sequence<N>{});
}

template <std::size_t... N>
constexpr std::array<Runner, sizeof...(N)> MakeRunners(std::index_sequence<N...>) {
    return {&RunStubOf<N>...};
}

// Indexed by argument count, 0 to 13, hence the + 1.
constexpr auto kRunners = MakeRunners(std::make_index_sequence<kPackedCallMaxArgs + 1>{});

}  // namespace

bool DispatchPackedCall(int32_t code, void* stub, uint64_t value) {
    const int32_t n = code - kPackedCallBase;
    // Refused before the call is touched, so its result word stays 0.
    if (n < 0 || n > static_cast<int32_t>(kPackedCallMaxArgs) || !stub || !value) return false;
    auto* call = reinterpret_cast<CPackedCall*>(value);
    call->word[kPackedCallResult] = kRunners[static_cast<std::size_t>(n)](stub, call->word);
    return true;
}

}  // namespace KezServerOpenAI
