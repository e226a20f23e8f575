#pragma once
// Reading Invoke's arguments and writing its result. An argument is taken when it has the
// parameter's exact type, is a VT_BYREF of it, or widens to it without loss (I2 to I4, a
// non-negative I4 to UI8, I4 to R8); anything else is a type mismatch.

#include <cstdint>
#include <tuple>
#include <utility>

#include "platform/com_types.h"

namespace KezAutomation {

bool ReadArg(const VARIANT& v, BSTR& out);
bool ReadArg(const VARIANT& v, std::int32_t& out);
bool ReadArg(const VARIANT& v, std::uint64_t& out);
bool ReadArg(const VARIANT& v, double& out);
bool ReadArg(const VARIANT& v, VARIANT_BOOL& out);

// Writes an [out, retval] value into Invoke's result; a null result drops it (a text is freed).
void WriteResult(VARIANT* result, VARIANT_BOOL value);
void WriteResult(VARIANT* result, std::int32_t value);
void WriteResult(VARIANT* result, std::uint64_t value);
void WriteResult(VARIANT* result, BSTR value);

// GetIDsOfNames over the table: the first name is a method's, matched without regard to
// case; the others are that method's parameter names, each given its position. Unknown names
// get DISPID_UNKNOWN and the call answers DISP_E_UNKNOWNNAME.
HRESULT IdsOfNames(REFIID riid, LPOLESTR* names, std::uint32_t count, DISPID* ids);

// Invoke of one method: checks the arguments against the kinds `K` (declaration order; they
// arrive last-first), then calls `call` with them, and with the address of the result when
// `R` has one.
template <class R, class... K, class Fn>
HRESULT InvokeWith(const DISPPARAMS& dp, VARIANT* result, std::uint32_t* argErr, Fn&& call) {
    constexpr std::uint32_t n = sizeof...(K);
    if (dp.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (dp.cArgs != n) return DISP_E_BADPARAMCOUNT;
    if (n > 0 && !dp.rgvarg) return E_INVALIDARG;
    std::tuple<typename K::Abi...> args{};
    std::uint32_t bad = n;
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        (void)((ReadArg(dp.rgvarg[n - 1 - Is], std::get<Is>(args)) || (bad = n - 1 - Is, false)) && ...);
    }
    (std::index_sequence_for<K...>{});
    if (bad != n) {
        if (argErr) *argErr = bad;
        return DISP_E_TYPEMISMATCH;
    }
    if constexpr (R::has) {
        typename R::Abi out{};
        const HRESULT hr = std::apply([&](auto&... a) { return call(a..., &out); }, args);
        if (SUCCEEDED(hr)) WriteResult(result, out);
        return hr;
    } else {
        return std::apply([&](auto&... a) { return call(a...); }, args);
    }
}

}  // namespace KezAutomation
