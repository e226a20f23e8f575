#pragma once
// `CDeridAdedED`, the object behind the coclass, and its server object `CKezServerExLib`, both
// over a facade type: the agent server's `KezServerCOM::CKezServerLib`, or a stand-in with the
// same operations and event virtuals (the tests' recording facade).
//
// The object is apartment-threaded: it answers on the thread that created it and gives
// RPC_E_WRONG_THREAD, touching nothing, anywhere else. While it runs a method or fires an event
// it holds a reference to itself, so a sink that drops the last reference frees nothing under
// it: after a method the object goes when the method returns; after an event, whose caller is
// the server's own code, it goes from the top of the thread's event delivery.
//
// A method converts its arguments as the table's kinds say, calls the facade operation of the
// same name, writes its [out, retval] (E_POINTER, calling nothing, when that pointer is null)
// and returns S_OK whatever the operation answered. Invoke takes the same methods by DISPID.

#include <atomic>
#include <new>
#include <thread>
#include <type_traits>

#include "agent/automation_module.h"
#include "agent/automation_text.h"
#include "agent/deridaded_interface.h"
#include "agent/dispatch_args.h"
#include "agent/event_proxy.h"
#include "agent/object_reaper.h"
#include "agent/server_lib.h"
#include "platform/com_automation.h"

namespace KezAutomation {

// A method argument as the facade takes it.
template <class K>
auto ToFacade(typename K::Abi value) {
    if constexpr (std::is_same_v<K, S>)
        return NarrowText(value);
    else if constexpr (std::is_same_v<K, W>)
        return static_cast<const char16_t*>(value ? value : u"");
    else if constexpr (std::is_same_v<K, L>)
        return static_cast<std::uint32_t>(value);
    else if constexpr (std::is_same_v<K, B>)
        return value != 0;
    else
        return value;
}

// An event argument in its automation type, alive until the event was fired.
template <class K>
class EventArg {
  public:
    explicit EventArg(typename K::Facade value) noexcept {
        if constexpr (std::is_same_v<K, S>)
            m_value = BstrFromUtf8(value);
        else if constexpr (std::is_same_v<K, W>)
            m_value = BstrFromUtf16(value);
        else if constexpr (std::is_same_v<K, N>)
            m_value = BstrFromUtf16ViaUtf8(value);
        else if constexpr (std::is_same_v<K, P>)
            m_value = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(value));
        else if constexpr (std::is_same_v<K, A>)
            m_value = MakeArray(value);
        else
            m_value = value;
    }
    ~EventArg() {
        if constexpr (std::is_same_v<typename K::Abi, BSTR>)
            SysFreeString(m_value);
        else if constexpr (std::is_same_v<K, A>)
            SafeArrayDestroy(m_value);
    }
    EventArg(const EventArg&) = delete;
    EventArg& operator=(const EventArg&) = delete;

    // Texts stay owned here; an array passes to the firing routine, which destroys it.
    typename K::Abi Pass() noexcept {
        if constexpr (std::is_same_v<K, A>) {
            SAFEARRAY* array = m_value;
            m_value = nullptr;
            return array;
        } else {
            return m_value;
        }
    }

  private:
    static SAFEARRAY* MakeArray(const char16_t* const* texts) noexcept {
        std::uint32_t n = 0;
        if (texts)
            while (texts[n]) ++n;
        SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, n);
        if (!array) return nullptr;
        auto* slots = static_cast<BSTR*>(array->pvData);
        for (std::uint32_t i = 0; i < n; ++i) {
            slots[i] = BstrFromUtf16(texts[i]);
            if (!slots[i]) {
                SafeArrayDestroy(array);
                return nullptr;
            }
        }
        return array;
    }

    typename K::Abi m_value{};
};

template <class Facade>
class CDeridAdedEDT;

// The server object: the facade, with its 61 event virtuals overridden to fire the events.
template <class Facade>
class CKezServerExLibT final : public Facade {
  public:
    explicit CKezServerExLibT(CDeridAdedEDT<Facade>* owner) : m_owner(owner) {}

#define KEZ_GEN_EVENT_ARG(k, n) EventArg<k>(n).Pass()
#define KEZ_GEN_EVENT_OVERRIDE(d, name, ...)                                                  \
    void name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_PARAM, __VA_ARGS__)) override {            \
        typename CDeridAdedEDT<Facade>::EventHold hold(*m_owner);                             \
        if (!hold.Active()) return;                                                           \
        m_owner->m_events.Fire_##name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_EVENT_ARG, __VA_ARGS__)); \
    }
    KEZ_DERIDADEDED_EVENTS(KEZ_GEN_EVENT_OVERRIDE)
#undef KEZ_GEN_EVENT_OVERRIDE
#undef KEZ_GEN_EVENT_ARG

  private:
    CDeridAdedEDT<Facade>* m_owner;
};

template <class Facade>
class CDeridAdedEDT final : public IDeridAdedED, public IConnectionPointContainer {
  public:
    // Builds the server object (and with it the facade) on the calling thread and takes a
    // module lock. The reference count starts at 0.
    CDeridAdedEDT() : m_events(this, std::this_thread::get_id()), m_server(this) {}
    CDeridAdedEDT(const CDeridAdedEDT&) = delete;
    CDeridAdedEDT& operator=(const CDeridAdedEDT&) = delete;

    // ---- IUnknown ----
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDeridAdedED) {
            *ppv = static_cast<IDeridAdedED*>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Counted on the owner thread alone; elsewhere the count is only read.
    ULONG AddRef() override {
        if (!OnOwnerThread()) return m_refs.load(std::memory_order_relaxed);
        const ULONG n = m_refs.load(std::memory_order_relaxed) + 1;
        m_refs.store(n, std::memory_order_relaxed);
        return n;
    }
    ULONG Release() override {
        if (!OnOwnerThread()) return m_refs.load(std::memory_order_relaxed);
        const ULONG n = m_refs.load(std::memory_order_relaxed) - 1;
        m_refs.store(n, std::memory_order_relaxed);
        if (n == 0) delete this;
        return n;
    }

    // ---- IDispatch ----
    HRESULT GetTypeInfoCount(std::uint32_t* pctinfo) override {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo** ppTInfo) override {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if (!ppTInfo) return E_POINTER;
        *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, std::uint32_t cNames, LCID,
                          DISPID* rgDispId) override {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        return IdsOfNames(riid, rgszNames, cNames, rgDispId);
    }
    HRESULT Invoke(DISPID dispid, REFIID riid, LCID, std::uint16_t wFlags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO*, std::uint32_t* argErr) override {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if (!(riid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!IsMethodDispid(dispid) || !(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (!params) return E_INVALIDARG;
        const DISPPARAMS& dp = *params;
#define KEZ_GEN_LEADING_KIND(k, n) , k
#define KEZ_GEN_INVOKE_CASE(d, name, route, res, ...)                              \
    case d:                                                                        \
        return InvokeWith<res KEZ_PP_FOR_EACH(KEZ_GEN_LEADING_KIND, __VA_ARGS__)>( \
            dp, result, argErr, [this](auto... a) { return this->name(a...); });
        switch (dispid) {
            KEZ_DERIDADEDED_METHODS(KEZ_GEN_INVOKE_CASE, KEZ_GEN_NOTHING)
            default:
                return DISP_E_MEMBERNOTFOUND;
        }
#undef KEZ_GEN_INVOKE_CASE
#undef KEZ_GEN_LEADING_KIND
    }

    // ---- IDeridAdedED ----
#define KEZ_RESULT_PTR_V nullptr
#define KEZ_RESULT_PTR_RB pResult
#define KEZ_RESULT_PTR_RI pResult
#define KEZ_RESULT_PTR_RU pResult
#define KEZ_RESULT_PTR_RS pResult
#define KEZ_GEN_FACADE_ARG(k, n) ToFacade<k>(n)
#define KEZ_METHOD_IMPL_F(d, name, res, ...)                                              \
    HRESULT name(KEZ_ABI_PARAMS(res, __VA_ARGS__)) override {                             \
        return RunMethod<res>(KEZ_RESULT_PTR_##res, [&] {                                 \
            return m_server.name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_ARG, __VA_ARGS__)); \
        });                                                                               \
    }
#define KEZ_METHOD_IMPL_C(d, name, res, ...)
#define KEZ_GEN_METHOD_IMPL(d, name, route, res, ...) \
    KEZ_METHOD_IMPL_##route(d, name, res __VA_OPT__(, ) __VA_ARGS__)
#define KEZ_GEN_RESERVED_IMPL(d)         \
    HRESULT ReservedSlot##d() override { \
        return E_NOTIMPL;                \
    }
    KEZ_DERIDADEDED_METHODS(KEZ_GEN_METHOD_IMPL, KEZ_GEN_RESERVED_IMPL)
#undef KEZ_GEN_RESERVED_IMPL
#undef KEZ_GEN_METHOD_IMPL
#undef KEZ_METHOD_IMPL_C
#undef KEZ_METHOD_IMPL_F
#undef KEZ_GEN_FACADE_ARG

    // The constants the class answers itself, converted afresh on every call.
    HRESULT GetVersionFile(BSTR* pResult) override {
        return RunMethod<RS>(pResult, [] { return kVersionFile; });
    }
    HRESULT GetVersionSDK(BSTR* pResult) override {
        return RunMethod<RS>(pResult, [] { return kVersionSDK; });
    }

    // ---- IConnectionPointContainer ----
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if (!(riid == DIID__IDeridAdedEDEvents)) return CONNECT_E_NOCONNECTION;
        m_events.AddRef();
        *ppCP = &m_events;
        return S_OK;
    }

    // The server object, for a host of the class in the same program (tests, benchmarks).
    CKezServerExLibT<Facade>& Server() {
        return m_server;
    }

  private:
    friend class CKezServerExLibT<Facade>;

    // Every operation the table routes to the facade must exist there with its exact type.
#define KEZ_FACADE_CHECK_F(name, res, ...)                                                               \
    static_assert(std::is_same_v<decltype(&Facade::name), res::Facade (Facade::*)(KEZ_PP_FOR_EACH_COMMA( \
                                                              KEZ_GEN_FACADE_TYPE, __VA_ARGS__))>,       \
                  "the facade's " #name " differs from the automation table");
#define KEZ_FACADE_CHECK_C(name, res, ...)
#define KEZ_GEN_FACADE_CHECK(d, name, route, res, ...) \
    KEZ_FACADE_CHECK_##route(name, res __VA_OPT__(, ) __VA_ARGS__)
    KEZ_DERIDADEDED_METHODS(KEZ_GEN_FACADE_CHECK, KEZ_GEN_NOTHING)
#undef KEZ_GEN_FACADE_CHECK
#undef KEZ_FACADE_CHECK_C
#undef KEZ_FACADE_CHECK_F

    // A reference held while a method runs; the last one frees the object when it returns.
    class MethodHold {
      public:
        explicit MethodHold(CDeridAdedEDT& o) : m_o(o) { m_o.AddRef(); }
        ~MethodHold() { m_o.Release(); }
        MethodHold(const MethodHold&) = delete;
        MethodHold& operator=(const MethodHold&) = delete;

      private:
        CDeridAdedEDT& m_o;
    };

  public:
    // A reference held while an event is fired. The server's code is below it on the stack,
    // so when it is the last one the object is freed later, not here. Events raised while the
    // object is built, is going away, or off its thread reach no sink.
    class EventHold {
      public:
        explicit EventHold(CDeridAdedEDT& o) : m_o(o) {
            m_active = o.OnOwnerThread() && !o.m_dying && o.m_refs.load(std::memory_order_relaxed) > 0;
            if (m_active) o.AddRef();
        }
        ~EventHold() {
            if (!m_active) return;
            const ULONG n = m_o.m_refs.load(std::memory_order_relaxed) - 1;
            m_o.m_refs.store(n, std::memory_order_relaxed);
            if (n == 0) {
                m_o.m_dying = true;
                DestroyLater([](void* p) { delete static_cast<CDeridAdedEDT*>(p); }, &m_o);
            }
        }
        EventHold(const EventHold&) = delete;
        EventHold& operator=(const EventHold&) = delete;
        bool Active() const { return m_active; }

      private:
        CDeridAdedEDT& m_o;
        bool m_active;
    };

  private:
    ~CDeridAdedEDT() {
        m_dying = true;
        // Events the facade raises while it goes reach no one.
        m_events.UnadviseAll();
    }

    bool OnOwnerThread() const {
        return std::this_thread::get_id() == m_owner;
    }

    template <class R, class Out, class Fn>
    HRESULT RunMethod(Out out, Fn&& fn) {
        if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
        if constexpr (R::has) {
            if (!out) return E_POINTER;
        }
        MethodHold hold(*this);
        try {
            if constexpr (std::is_same_v<R, RS>) {
                const char* text = fn();
                BSTR bstr = BstrFromUtf8(text ? text : "");
                if (!bstr) return E_OUTOFMEMORY;
                *out = bstr;
            } else if constexpr (std::is_same_v<R, RB>) {
                *out = fn() ? VARIANT_TRUE : VARIANT_FALSE;
            } else if constexpr (R::has) {
                *out = fn();
            } else {
                fn();
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        return S_OK;
    }

    ModuleLockHolder m_lock;  // first in, last out: the module stays locked while anything lives
    std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<ULONG> m_refs{0};
    bool m_dying = false;
    CProxy_IDeridAdedEDEvents m_events;
    CKezServerExLibT<Facade> m_server;  // after the connection point, so that it goes first
};

template <class Facade>
HRESULT CDeridAdedEDFactory<Facade>::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (!KezPlatform::ApartmentQueue()) return CO_E_NOTINITIALIZED;
    CDeridAdedEDT<Facade>* object;
    try {
        object = new CDeridAdedEDT<Facade>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
    object->AddRef();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();  // frees the object when the interface was refused
    return hr;
}

}  // namespace KezAutomation
