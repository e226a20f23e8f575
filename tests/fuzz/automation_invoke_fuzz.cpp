// Invoke and GetIDsOfNames of the automation class over the recording facade, with any DISPID,
// flags and arguments: every variant type (by reference, null references, arrays, texts with null
// characters and lone surrogates), named arguments, missing result pointers. Only the documented
// HRESULTs may come back, a type mismatch must name an argument that exists, and nothing may leak.
//
// Input, read front to back (missing bytes read as 0):
//   op byte: even Invoke, odd GetIDsOfNames
//   Invoke: dispid byte (0-199 give dispid - 5, else four more bytes), flag byte (low nibble the
//     dispatch flags; 0x10 another interface id, 0x20 no result, 0x40 no puArgErr, 0x80 one
//     named argument), argument count byte (mod 13), then per argument a type byte (low nibble:
//     EMPTY NULL I2 I4 R8 BSTR BOOL I8 UI8 ARRAY|BSTR, 10+ a raw 16-bit type follows; 0x10 by
//     reference, 0x20 a null pointer) and its payload (texts: a length byte and UTF-16 units;
//     arrays: a count byte mod 8 and texts)
//   GetIDsOfNames: count byte (mod 5), then per name a byte (odd: null) and a text

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "agent/deridaded_object.h"
#include "tests/agent/recording_facade.h"

namespace {

class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    template <class T>
    T Value() {
        T v{};
        std::uint8_t bytes[sizeof(T)];
        for (std::uint8_t& b : bytes) b = Byte();
        std::memcpy(&v, bytes, sizeof v);
        return v;
    }
    std::u16string Text() {
        const std::size_t n = Byte();
        std::u16string t;
        for (std::size_t i = 0; i < n; ++i) t += static_cast<char16_t>(Value<std::uint16_t>());
        return t;
    }

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

using Object = KezAutomation::CDeridAdedEDT<KezTest::RecordingFacade>;

Object* Server() {
    static Object* server = [] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        auto* o = new Object();
        o->AddRef();
        return o;
    }();
    return server;
}

// What the harness allocated for one input; freed whatever Invoke did.
struct Storage {
    std::deque<BSTR> texts;
    std::deque<SAFEARRAY*> arrays;
    std::deque<std::int64_t> scalars;  // what references point to (8 bytes, aligned)
    std::deque<BSTR> textSlots;
    std::deque<SAFEARRAY*> arraySlots;
    alignas(16) std::uint8_t raw[32] = {};
    ~Storage() {
        for (BSTR t : texts) SysFreeString(t);
        for (SAFEARRAY* a : arrays) SafeArrayDestroy(a);
    }
    BSTR Text(const std::u16string& t) {
        return texts.emplace_back(SysAllocStringLen(t.data(), static_cast<std::uint32_t>(t.size())));
    }
};

VARIANT MakeArg(Reader& in, Storage& s) {
    static constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4,  VT_R8,
                                         VT_BSTR,  VT_BOOL, VT_I8, VT_UI8, VT_ARRAY | VT_BSTR};
    const std::uint8_t kind = in.Byte();
    const bool byref = kind & 0x10;
    const bool null = kind & 0x20;
    VARIANT v;
    VariantInit(&v);
    const std::size_t index = kind & 0x0F;
    VARTYPE vt = index < 10 ? kTypes[index] : in.Value<VARTYPE>();
    if (index >= 10) {
        // An unknown type: whatever it says, the value is never read beyond this storage.
        v.vt = vt;
        v.byref = s.raw;
        return v;
    }
    std::int64_t scalar = 0;
    BSTR text = nullptr;
    SAFEARRAY* array = nullptr;
    switch (vt) {
        case VT_I2:
            scalar = in.Value<std::int16_t>();
            break;
        case VT_I4:
            scalar = in.Value<std::int32_t>();
            break;
        case VT_BOOL:
            scalar = in.Value<std::int16_t>();
            break;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
            scalar = in.Value<std::int64_t>();
            break;
        case VT_BSTR: {
            const std::u16string t = in.Text();
            if (!null) text = s.Text(t);
            break;
        }
        case VT_ARRAY | VT_BSTR: {
            const std::uint32_t n = in.Byte() % 8;
            if (!null) {
                array = s.arrays.emplace_back(SafeArrayCreateVector(VT_BSTR, 0, n));
                for (std::int32_t k = 0; k < static_cast<std::int32_t>(n); ++k) {
                    const std::u16string t = in.Text();
                    BSTR item = SysAllocStringLen(t.data(), static_cast<std::uint32_t>(t.size()));
                    SafeArrayPutElement(array, &k, item);
                    SysFreeString(item);
                }
            }
            break;
        }
        default:
            break;
    }
    if (byref && vt != VT_EMPTY && vt != VT_NULL) {
        v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
        if (null) {
            v.byref = nullptr;
        } else if (vt == VT_BSTR) {
            v.pbstrVal = &s.textSlots.emplace_back(text);
        } else if (vt == (VT_ARRAY | VT_BSTR)) {
            v.pparray = &s.arraySlots.emplace_back(array);
        } else {
            std::int64_t& slot = s.scalars.emplace_back(0);
            if (vt == VT_I2 || vt == VT_BOOL) {
                const auto small = static_cast<std::int16_t>(scalar);
                std::memcpy(&slot, &small, sizeof small);
            } else if (vt == VT_I4) {
                const auto i4 = static_cast<std::int32_t>(scalar);
                std::memcpy(&slot, &i4, sizeof i4);
            } else {
                slot = scalar;
            }
            v.byref = &slot;
        }
        return v;
    }
    v.vt = vt;
    switch (vt) {
        case VT_I2:
        case VT_BOOL:
            v.iVal = static_cast<std::int16_t>(scalar);
            break;
        case VT_I4:
            v.lVal = static_cast<std::int32_t>(scalar);
            break;
        case VT_R8:
        case VT_I8:
        case VT_UI8:
            v.llVal = scalar;
            break;
        case VT_BSTR:
            v.bstrVal = text;
            break;
        case VT_ARRAY | VT_BSTR:
            v.parray = array;
            break;
        default:
            break;
    }
    return v;
}

bool Documented(HRESULT hr) {
    switch (hr) {
        case S_OK:
        case E_INVALIDARG:
        case E_POINTER:
        case E_OUTOFMEMORY:
        case DISP_E_UNKNOWNINTERFACE:
        case DISP_E_MEMBERNOTFOUND:
        case DISP_E_NONAMEDARGS:
        case DISP_E_BADPARAMCOUNT:
        case DISP_E_TYPEMISMATCH:
        case DISP_E_UNKNOWNNAME:
            return true;
        default:
            return false;
    }
}

void FuzzInvoke(Reader& in, Object* server) {
    const std::uint8_t d = in.Byte();
    const DISPID dispid = d < 200 ? static_cast<DISPID>(d) - 5 : in.Value<std::int32_t>();
    const std::uint8_t flags = in.Byte();
    const std::uint32_t count = in.Byte() % 13;
    Storage storage;
    std::vector<VARIANT> args;
    for (std::uint32_t k = 0; k < count; ++k) args.push_back(MakeArg(in, storage));
    DISPID named = 0;
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), (flags & 0x80) ? &named : nullptr, count,
                  (flags & 0x80) ? 1u : 0u};
    VARIANT result;
    VariantInit(&result);
    std::uint32_t argErr = 0xFFFFFFFF;
    const HRESULT hr =
        server->Invoke(dispid, (flags & 0x10) ? IID_IDispatch : IID_NULL, LOCALE_USER_DEFAULT, flags & 0x0F,
                       &dp, (flags & 0x20) ? nullptr : &result, nullptr, (flags & 0x40) ? nullptr : &argErr);
    if (!Documented(hr)) std::abort();
    if (hr == DISP_E_TYPEMISMATCH && !(flags & 0x40) && argErr >= count) std::abort();
    if (hr != S_OK && result.vt != VT_EMPTY) std::abort();
    VariantClear(&result);
}

void FuzzNames(Reader& in, Object* server) {
    const std::uint32_t count = in.Byte() % 5;
    std::deque<std::u16string> texts;
    std::vector<LPOLESTR> names;
    for (std::uint32_t k = 0; k < count; ++k) {
        const bool null = in.Byte() & 1;
        std::u16string& t = texts.emplace_back(in.Text());
        names.push_back(null ? nullptr : t.data());
    }
    DISPID ids[5] = {};
    const HRESULT hr = server->GetIDsOfNames(IID_NULL, names.empty() ? nullptr : names.data(), count,
                                             LOCALE_USER_DEFAULT, ids);
    if (!Documented(hr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Object* server = Server();
    Reader in(data, size);
    if (in.Byte() & 1)
        FuzzNames(in, server);
    else
        FuzzInvoke(in, server);
    KezTest::FacadeLog::Get().Clear();
    return 0;
}
