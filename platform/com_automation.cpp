/*
 * Implements the automation values: GUID texts, BSTR strings, VARIANTs and SAFEARRAYs, the latter
 * only as one-dimensional vectors of BSTR. The kinds build on each other: clearing or copying a
 * VARIANT goes through the string and array functions, and arrays copy each element as a string.
 * Copies own their content, except that a by-reference VARIANT copies just the pointer. Strings
 * and arrays come from the C heap with their own layout, so they must be released through the
 * functions here.
 */
#include "platform/com_automation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The byte length sits in the 4 bytes before the text; the allocation starts there.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// The largest length whose prefix, text and terminator together fit in 32 bits. With 2-byte units:
// (4294967295 - 4 - 2) / 2 = 2147483644.
constexpr std::uint32_t kMaxUnits =
    (std::numeric_limits<std::uint32_t>::max() - kPrefix - sizeof(OLECHAR)) / 2;

// `text` must be non-null and made by SysAllocStringLen; free needs the start of the block, not
// the text pointer.
char* BlockOf(BSTR text) {
    return reinterpret_cast<char*>(text) - kPrefix;
}

std::size_t Units(const OLECHAR* text) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// The array functions check this before touching elements, since they treat the data as BSTR
// pointers. A null array gives false.
bool IsBstrVector(const SAFEARRAY* array) {
    return array && array->cDims == 1 && (array->fFeatures & FADF_BSTR) && array->cbElements == sizeof(BSTR);
}

bool SlotOf(SAFEARRAY* array, const std::int32_t* index, BSTR*& slot) {
    if (!IsBstrVector(array) || !index) return false;
    // Indexes count from the lower bound, and 64 bits keep the subtraction from overflowing. With
    // lower bound 1, index 3 is slot 2 and index 0 gives -1, which is rejected.
    const std::int64_t at = static_cast<std::int64_t>(*index) - array->rgsabound[0].lLbound;
    if (at < 0 || at >= static_cast<std::int64_t>(array->rgsabound[0].cElements)) return false;
    slot = static_cast<BSTR*>(array->pvData) + at;
    return true;
}

// Takes the length from the prefix, so zeros inside the text survive. A null result for a non-null
// text means the allocation failed.
BSTR CopyOf(BSTR text) {
    return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr;
}

bool IsKnownScalar(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R8:
        case VT_BSTR:
        case VT_BOOL:
        case VT_I8:
        case VT_UI8:
            return true;
        default:
            return false;
    }
}

// The types VariantClear and VariantCopy accept. A reference to VT_EMPTY or VT_NULL is rejected,
// as neither has a value to point at.
bool IsKnown(VARTYPE vt) {
    if (vt == (VT_ARRAY | VT_BSTR)) return true;
    if (vt & VT_BYREF) {
        const VARTYPE target = vt & ~VT_BYREF;
        return target == (VT_ARRAY | VT_BSTR) ||
               (IsKnownScalar(target) && target != VT_EMPTY && target != VT_NULL);
    }
    return IsKnownScalar(vt);
}

}  // namespace

std::string GuidToText(const GUID& g, bool lowerCase) {
    // The text takes 38 characters and a terminator.
    char text[40];
    std::snprintf(text, sizeof text,
                  lowerCase ? "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"
                            : "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromText(std::string_view text, GUID& out) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    std::uint8_t bytes[16];
    std::size_t b = 0;
    // Walks the 36 characters between the braces, two hex digits per byte. The groups have even
    // lengths, so a pair never straddles a hyphen, and 32 digits fill the 16 bytes exactly.
    for (std::size_t i = 1; i < 37;) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            // The pair "3F" gives 3 * 16 + 15 = 63.
            value = value * 16 + d;
        }
        bytes[b++] = static_cast<std::uint8_t>(value);
        i += 2;
    }
    // The text has the highest byte first, so shifts build the numbers independently of the host's
    // byte order; Data4 is plain bytes. `out` is written only now, so a malformed text leaves it
    // unchanged.
    out.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                (std::uint32_t{bytes[2]} << 8) | bytes[3];
    out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(out.Data4, bytes + 8, 8);
    return true;
}

// ---- BSTR ----

BSTR SysAllocString(const OLECHAR* text) {
    if (!text) return nullptr;
    const std::size_t n = Units(text);
    // Tested before the cast, which would otherwise wrap an overlong length to a small one.
    if (n > kMaxUnits) return nullptr;
    return SysAllocStringLen(text, static_cast<std::uint32_t>(n));
}

BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t count) {
    if (count > kMaxUnits) return nullptr;
    const std::size_t bytes = std::size_t{count} * sizeof(OLECHAR);
    char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    // The stored length leaves out the terminator: with 2-byte units, "abc" stores 6 in a block of
    // 4 + 6 + 2 = 12 bytes.
    const auto length = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &length, kPrefix);
    BSTR out = reinterpret_cast<BSTR>(block + kPrefix);
    // Without a source the caller gets `count` zeroed units to fill in.
    if (text)
        std::memcpy(out, text, bytes);
    else
        std::memset(out, 0, bytes);
    out[count] = 0;
    return out;
}

void SysFreeString(BSTR text) {
    if (text) std::free(BlockOf(text));
}

std::uint32_t SysStringByteLen(BSTR text) {
    if (!text) return 0;
    std::uint32_t length;
    std::memcpy(&length, BlockOf(text), kPrefix);
    return length;
}

// Counts units from the prefix, so the length does not stop at a zero inside the text.
std::uint32_t SysStringLen(BSTR text) {
    return SysStringByteLen(text) / sizeof(OLECHAR);
}

// ---- VARIANT ----

void VariantInit(VARIANT* v) {
    if (!v) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// Frees only what the VARIANT owns; a by-reference one is reset and its target left alone. An
// unknown type is refused unchanged, since its ownership cannot be told.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!IsKnown(v->vt)) return DISP_E_BADVARTYPE;
    if (v->vt == VT_BSTR) {
        SysFreeString(v->bstrVal);
    } else if (v->vt == (VT_ARRAY | VT_BSTR) && v->parray) {
        const HRESULT hr = SafeArrayDestroy(v->parray);
        // A locked array cannot be destroyed; the VARIANT then keeps it, so the caller can clear
        // again after unlocking.
        if (FAILED(hr)) return hr;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Checked before the destination is cleared, so an unsupported source costs it nothing.
    if (!IsKnown(src->vt)) return DISP_E_BADVARTYPE;
    // Clearing first would free the very content to be copied.
    if (dest == src) return S_OK;
    const HRESULT cleared = VariantClear(dest);
    if (FAILED(cleared)) return cleared;
    // Built aside and assigned last: when memory runs out, the destination stays VT_EMPTY and
    // never shares the source's pointer.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = CopyOf(src->bstrVal);
        if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if (src->vt == (VT_ARRAY | VT_BSTR) && src->parray) {
        const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
        if (FAILED(hr)) return hr;
    }
    *dest = copy;
    return S_OK;
}

// ---- SAFEARRAY ----

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count) {
    if (vt != VT_BSTR) return nullptr;
    if (count > std::numeric_limits<std::uint32_t>::max() / sizeof(BSTR)) return nullptr;
    auto* array = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!array) return nullptr;
    // An empty vector has no data block. Otherwise calloc makes each slot a null BSTR, so the
    // array can be destroyed before it is completely filled.
    if (count > 0) {
        array->pvData = std::calloc(count, sizeof(BSTR));
        if (!array->pvData) {
            std::free(array);
            return nullptr;
        }
    }
    array->cDims = 1;
    array->fFeatures = FADF_BSTR | FADF_HAVEVARTYPE;
    array->cbElements = sizeof(BSTR);
    array->rgsabound[0] = SAFEARRAYBOUND{count, lowerBound};
    return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) return S_OK;
    if (!IsBstrVector(array)) return E_INVALIDARG;
    // Tested before anything is freed, so a refused array stays whole.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    auto* texts = static_cast<BSTR*>(array->pvData);
    for (std::uint32_t i = 0; i < array->rgsabound[0].cElements; ++i) SysFreeString(texts[i]);
    std::free(array->pvData);
    std::free(array);
    return S_OK;
}

std::uint32_t SafeArrayGetDim(SAFEARRAY* array) {
    return array ? array->cDims : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!vt) return E_INVALIDARG;
    if (!IsBstrVector(array)) return E_INVALIDARG;
    *vt = VT_BSTR;
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound) {
    if (!IsBstrVector(array) || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    *bound = array->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound) {
    if (!IsBstrVector(array) || !bound) return E_INVALIDARG;
    if (dim != 1) return DISP_E_BADINDEX;
    // Inclusive bound: lower bound 0 with 3 elements gives 2, and with none gives -1. The sum is
    // made in 64 bits because it can pass the 32-bit range.
    const std::int64_t upper =
        static_cast<std::int64_t>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1;
    if (upper > std::numeric_limits<std::int32_t>::max()) return DISP_E_BADINDEX;
    *bound = static_cast<std::int32_t>(upper);
    return S_OK;
}

// `value` is the BSTR itself, not its address; null empties the slot.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* index, void* value) {
    if (!IsBstrVector(array) || !index) return E_INVALIDARG;
    BSTR* slot = nullptr;
    if (!SlotOf(array, index, slot)) return DISP_E_BADINDEX;
    // Copied before the old string is freed, so an element can be put back into its own slot and a
    // failed copy keeps the old one.
    BSTR copy = value ? CopyOf(static_cast<BSTR>(value)) : nullptr;
    if (value && !copy) return E_OUTOFMEMORY;
    SysFreeString(*slot);
    *slot = copy;
    return S_OK;
}

// Here `value` is the address of a BSTR. It receives a copy that the caller must free; what it
// held before is overwritten, not freed.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* index, void* value) {
    if (!IsBstrVector(array) || !index || !value) return E_INVALIDARG;
    BSTR* slot = nullptr;
    if (!SlotOf(array, index, slot)) return DISP_E_BADINDEX;
    BSTR copy = CopyOf(*slot);
    if (*slot && !copy) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(value) = copy;
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    // Copying no array succeeds and yields null.
    if (!array) return S_OK;
    if (!IsBstrVector(array)) return E_INVALIDARG;
    const SAFEARRAYBOUND bound = array->rgsabound[0];
    SAFEARRAY* out = SafeArrayCreateVector(VT_BSTR, bound.lLbound, bound.cElements);
    if (!out) return E_OUTOFMEMORY;
    const auto* from = static_cast<BSTR*>(array->pvData);
    auto* to = static_cast<BSTR*>(out->pvData);
    for (std::uint32_t i = 0; i < bound.cElements; ++i) {
        to[i] = CopyOf(from[i]);
        if (from[i] && !to[i]) {
            // The slots not reached yet are null, so this frees just the copies made so far.
            SafeArrayDestroy(out);
            return E_OUTOFMEMORY;
        }
    }
    *copy = out;
    return S_OK;
}
