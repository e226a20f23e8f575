#pragma once
// Automation values: BSTR, VARIANT and the one-dimensional BSTR SAFEARRAY. Host and server both
// reach them through libkezplatform, so a text or an array allocated on one side is freed by the
// same allocator on the other.

#include "platform/com_types.h"

// A new BSTR holding `text` up to its first null character; null `text` gives null.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `count` units copied from `text` (null characters included), or zero-filled when
// `text` is null. Null when out of memory or `count` is too large.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t count);
void SysFreeString(BSTR text);
// Units in the text (from its length prefix); 0 for null.
std::uint32_t SysStringLen(BSTR text);
std::uint32_t SysStringByteLen(BSTR text);

void VariantInit(VARIANT* v);
// Frees what the variant owns (a BSTR, an array; nothing for a VT_BYREF), then makes it
// VT_EMPTY. DISP_E_BADVARTYPE, leaving it unchanged, for a type the runtime does not know;
// DISP_E_ARRAYISLOCKED for a locked array.
HRESULT VariantClear(VARIANT* v);
// Clears `dest`, then makes it a deep copy of `src` (texts and arrays copied; a VT_BYREF copies
// the reference).
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);

// A new array of `count` BSTRs, all null, indexed from `lowerBound`. Only VT_BSTR is
// supported: any other type gives null, as does running out of memory.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, std::int32_t lowerBound, std::uint32_t count);
// Frees the array and every text in it.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
std::uint32_t SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);
// `value` points to a BSTR: Put stores a copy of it (freeing the old text), Get returns a new
// copy the caller frees. DISP_E_BADINDEX outside the bounds.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* index, void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* index, void* value);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
