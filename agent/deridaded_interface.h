#pragma once
// `IDeridAdedED`, the dual interface of the automation class, generated from the table: after
// IUnknown's three slots and IDispatch's four, the method with DISPID d sits in slot d + 6, and
// DISPID 5's slot holds a reserved entry that answers E_NOTIMPL. Every method returns S_OK (or a
// failure of the call itself: E_POINTER, RPC_E_WRONG_THREAD, E_OUTOFMEMORY); its result is the
// last, [out, retval] argument.

#include "agent/automation_table.h"
#include "platform/com_interfaces.h"

#define KEZ_GEN_LEADING_ABI_PARAM(k, n) , KezAutomation::k::Abi n
#define KEZ_RESULT_OUT_V
#define KEZ_RESULT_OUT_RB , VARIANT_BOOL* pResult
#define KEZ_RESULT_OUT_RI , std::int32_t* pResult
#define KEZ_RESULT_OUT_RU , std::uint64_t* pResult
#define KEZ_RESULT_OUT_RS , BSTR* pResult
// The parameter list of the interface method of a row.
#define KEZ_ABI_PARAMS(res, ...) \
    KEZ_PP_TAIL(_ KEZ_PP_FOR_EACH(KEZ_GEN_LEADING_ABI_PARAM, __VA_ARGS__) KEZ_RESULT_OUT_##res)

#define KEZ_GEN_INTERFACE_SLOT(d, name, route, res, ...) \
    virtual HRESULT name(KEZ_ABI_PARAMS(res, __VA_ARGS__)) = 0;
#define KEZ_GEN_INTERFACE_RESERVED(d) virtual HRESULT ReservedSlot##d() = 0;

struct IDeridAdedED : IDispatch {
    KEZ_DERIDADEDED_METHODS(KEZ_GEN_INTERFACE_SLOT, KEZ_GEN_INTERFACE_RESERVED)

  protected:
    ~IDeridAdedED() = default;
};

static_assert(sizeof(IDeridAdedED) == sizeof(void*) && !std::has_virtual_destructor_v<IDeridAdedED>);

#undef KEZ_GEN_INTERFACE_SLOT
#undef KEZ_GEN_INTERFACE_RESERVED
