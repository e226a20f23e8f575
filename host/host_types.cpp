/*
 * Converts between Qt values and COM automation values. Texts become BSTRs for outgoing calls, and
 * event arguments come back out of VARIANTs through FromVariant, which chooses its branch at
 * compile time from the kind K. Target does the type check for those branches and finds the data,
 * whether it is held in the variant or referred to by it.
 */
#include "host/host_types.h"

namespace KezHost {

namespace {

// The variant itself, or what it refers to when it is a reference to `vt`.
const VARIANT* Target(const VARIANT& v, VARTYPE vt, const void*& byref) {
    // Null tells the caller to read the variant's own member; otherwise the value is behind this
    // pointer. A by-reference variant with a null pointer counts as a mismatch.
    byref = nullptr;
    if (v.vt == vt) return &v;
    if (v.vt == (vt | VT_BYREF) && v.byref) {
        byref = v.byref;
        return &v;
    }
    return nullptr;
}

}  // namespace

// The caller owns the result and frees it with SysFreeString.
BSTR BstrFromQString(const QString& text) {
    if (text.isEmpty()) return nullptr;
    BSTR bstr = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.utf16()),
                                  static_cast<std::uint32_t>(text.size()));
    // Null already stands for an empty text, so a failed allocation has to be thrown to be told
    // apart.
    if (!bstr) throw std::bad_alloc();
    return bstr;
}

QString QStringFromBstr(BSTR text) {
    if (!text) return QString();
    // Uses the stored length, so embedded null characters are kept. The BSTR stays the caller's.
    return QString::fromUtf16(text, static_cast<qsizetype>(SysStringLen(text)));
}

template <class K>
HostValue<K> FromVariant(const VARIANT& v) {
    const void* ref = nullptr;
    if constexpr (std::is_same_v<typename K::Abi, BSTR>) {
        if (!Target(v, VT_BSTR, ref)) return QString();
        return QStringFromBstr(ref ? *static_cast<const BSTR*>(ref) : v.bstrVal);
    } else if constexpr (std::is_same_v<K, KezAutomation::I>) {
        // A 16-bit integer is accepted too and widened, keeping its sign.
        if (Target(v, VT_I4, ref)) return ref ? *static_cast<const std::int32_t*>(ref) : v.lVal;
        if (Target(v, VT_I2, ref)) return ref ? *static_cast<const std::int16_t*>(ref) : v.iVal;
        return 0;
    } else if constexpr (std::is_same_v<K, KezAutomation::U>) {
        if (!Target(v, VT_UI8, ref)) return 0;
        return ref ? *static_cast<const std::uint64_t*>(ref) : v.ullVal;
    } else if constexpr (std::is_same_v<K, KezAutomation::P>) {
        if (!Target(v, VT_I8, ref)) return 0;
        return ref ? *static_cast<const std::int64_t*>(ref) : v.llVal;
    } else if constexpr (std::is_same_v<K, KezAutomation::A>) {
        QStringList out;
        if (!Target(v, VT_ARRAY | VT_BSTR, ref)) return out;
        SAFEARRAY* array = ref ? *static_cast<SAFEARRAY* const*>(ref) : v.parray;
        if (!array || SafeArrayGetDim(array) != 1) return out;
        std::int32_t low = 0, high = -1;
        if (FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high)))
            return out;
        // The upper bound is inclusive: bounds 0 and 2 give three texts, and an empty array with
        // bounds 0 and -1 gives none.
        for (std::int32_t i = low; i <= high; ++i) {
            BSTR item = nullptr;
            // SafeArrayGetElement hands out a copy of the string, which is why it is freed below.
            if (FAILED(SafeArrayGetElement(array, &i, &item))) throw std::bad_alloc();
            out.append(QStringFromBstr(item));
            SysFreeString(item);
        }
        return out;
    } else {
        // Depends on K, so it fails the build only when an unsupported kind is instantiated.
        static_assert(!sizeof(K), "no event carries this kind");
    }
}

// The template's body is visible only here, so a new event kind needs a line in this list as well
// as a branch above.
template QString FromVariant<KezAutomation::S>(const VARIANT&);
template QString FromVariant<KezAutomation::W>(const VARIANT&);
template QString FromVariant<KezAutomation::N>(const VARIANT&);
template std::int32_t FromVariant<KezAutomation::I>(const VARIANT&);
template std::uint64_t FromVariant<KezAutomation::U>(const VARIANT&);
template std::int64_t FromVariant<KezAutomation::P>(const VARIANT&);
template QStringList FromVariant<KezAutomation::A>(const VARIANT&);

}  // namespace KezHost
