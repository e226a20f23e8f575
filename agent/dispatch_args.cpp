/*
 * Turns what automation callers send into typed values and typed results back into VARIANTs.
 * IdsOfNames maps names to numbers by a linear search of the method table. The ReadArg overloads
 * unpack one argument at a time, mostly through Take, and report a mismatch as false, leaving the
 * choice of error code to the caller. The WriteResult overloads do the reverse for a single return
 * value and accept a null destination.
 */
#include "agent/dispatch_args.h"

#include "agent/automation_table.h"
#include "platform/com_automation.h"

namespace KezAutomation {

namespace {

// The value a VT_BYREF points to, or the variant's own value; false for a null reference.
template <class T>
bool Take(const VARIANT& v, VARTYPE vt, T VARIANT::*value, T* VARIANT::*ref, T& out) {
    if (v.vt == vt) {
        out = v.*value;
        return true;
    }
    // Without the pointer test, a variant tagged VT_I4 | VT_BYREF with a null plVal would be
    // dereferenced; it counts as a mismatch instead.
    if (v.vt == (vt | VT_BYREF) && v.*ref) {
        out = *(v.*ref);
        return true;
    }
    return false;
}

bool TakeI4(const VARIANT& v, std::int32_t& out) {
    if (Take(v, VT_I4, &VARIANT::lVal, &VARIANT::plVal, out)) return true;
    // The 16-bit value needs a variable of its own type, because Take deduces one T for both the
    // members and the output; the later assignment keeps the sign.
    std::int16_t small;
    if (Take(v, VT_I2, &VARIANT::iVal, &VARIANT::piVal, small)) {
        out = small;
        return true;
    }
    return false;
}

// ASCII letters match either case; nothing else is folded.
bool SameName(const OLECHAR* name, const char* ours) {
    // Both terminators are compared like letters, so a name that is a mere prefix of the other
    // differs at its end.
    for (;; ++name, ++ours) {
        char16_t a = *name;
        char16_t b = static_cast<unsigned char>(*ours);
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
        if (a == 0) return true;
    }
}

}  // namespace

HRESULT IdsOfNames(REFIID riid, LPOLESTR* names, std::uint32_t count, DISPID* ids) {
    if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    // Filled before the lookup, so an unknown method name leaves no entry unset.
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const MethodInfo* method = nullptr;
    if (names[0])
        for (const MethodInfo& m : kMethods)
            if (SameName(names[0], m.name)) method = &m;
    if (!method) return DISP_E_UNKNOWNNAME;
    ids[0] = method->dispid;
    HRESULT hr = S_OK;
    for (std::uint32_t i = 1; i < count; ++i) {
        // Positions count from 0 in declaration order: a method's second parameter gets 1. A null
        // name skips the search and stays unknown, and the remaining names are still resolved.
        for (std::uint32_t p = 0; names[i] && p < method->count; ++p)
            if (SameName(names[i], method->params[p].name)) ids[i] = static_cast<DISPID>(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Hands out the variant's own BSTR without copying it, so the caller must not free it.
bool ReadArg(const VARIANT& v, BSTR& out) {
    return Take(v, VT_BSTR, &VARIANT::bstrVal, &VARIANT::pbstrVal, out);
}

bool ReadArg(const VARIANT& v, std::int32_t& out) {
    return TakeI4(v, out);
}

bool ReadArg(const VARIANT& v, std::uint64_t& out) {
    if (Take(v, VT_UI8, &VARIANT::ullVal, &VARIANT::pullVal, out)) return true;
    std::int32_t i4;
    // The sign test comes before the cast: -1 would otherwise become 18446744073709551615.
    if (Take(v, VT_I4, &VARIANT::lVal, &VARIANT::plVal, i4) && i4 >= 0) {
        out = static_cast<std::uint64_t>(i4);
        return true;
    }
    return false;
}

bool ReadArg(const VARIANT& v, double& out) {
    if (Take(v, VT_R8, &VARIANT::dblVal, &VARIANT::pdblVal, out)) return true;
    std::int32_t i4;
    if (Take(v, VT_I4, &VARIANT::lVal, &VARIANT::plVal, i4)) {
        out = i4;
        return true;
    }
    return false;
}

bool ReadArg(const VARIANT& v, VARIANT_BOOL& out) {
    return Take(v, VT_BOOL, &VARIANT::boolVal, &VARIANT::pboolVal, out);
}

void WriteResult(VARIANT* result, VARIANT_BOOL value) {
    if (!result) return;
    // VariantInit releases nothing, so the destination's former content is overwritten, not freed.
    VariantInit(result);
    result->vt = VT_BOOL;
    result->boolVal = value;
}

void WriteResult(VARIANT* result, std::int32_t value) {
    if (!result) return;
    VariantInit(result);
    result->vt = VT_I4;
    result->lVal = value;
}

void WriteResult(VARIANT* result, std::uint64_t value) {
    if (!result) return;
    VariantInit(result);
    result->vt = VT_UI8;
    result->ullVal = value;
}

// Takes ownership of the text: it passes to the result or is freed here.
void WriteResult(VARIANT* result, BSTR value) {
    if (!result) {
        SysFreeString(value);
        return;
    }
    VariantInit(result);
    result->vt = VT_BSTR;
    result->bstrVal = value;
}

}  // namespace KezAutomation
