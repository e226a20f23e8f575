#pragma once
// `CProxy_IDeridAdedEDEvents`: the automation object's one connection point, for
// `_IDeridAdedEDEvents`, and its firing routines. Sinks are kept in a growable array (an
// unadvised sink leaves an empty entry, which a later Advise may fill) and called through their
// IDispatch, on the object's thread only.
//
// Its lifetime is its owner's: AddRef and Release go to the object it belongs to.

#include <cstdint>
#include <thread>
#include <vector>

#include "agent/automation_table.h"
#include "platform/com_interfaces.h"

class CProxy_IDeridAdedEDEvents final : public IConnectionPoint {
  public:
    // `container` is the owning object (its IConnectionPointContainer), which outlives this.
    CProxy_IDeridAdedEDEvents(IConnectionPointContainer* container, std::thread::id owner);
    ~CProxy_IDeridAdedEDEvents();
    CProxy_IDeridAdedEDEvents(const CProxy_IDeridAdedEDEvents&) = delete;
    CProxy_IDeridAdedEDEvents& operator=(const CProxy_IDeridAdedEDEvents&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    // The sink must answer the event interface or IDispatch (CONNECT_E_CANNOTCONNECT otherwise).
    // Cookies count up from 1 and are never given twice.
    HRESULT Advise(IUnknown* pUnkSink, std::uint32_t* pdwCookie) override;
    HRESULT Unadvise(std::uint32_t dwCookie) override;

    // Releases every sink (the object is going away).
    void UnadviseAll();
    std::size_t SinkCount() const;

    // One firing routine per event, taking its arguments in automation types, named Fire_ and
    // the event. Each calls every sink advised when it starts (and still advised when its turn
    // comes) with fresh copies of the texts, destroys the arrays it was given once the last sink
    // returned, and returns the last sink's HRESULT (S_OK without sinks).
#define KEZ_GEN_FIRE_PARAM(k, n) KezAutomation::k::Abi n
#define KEZ_GEN_FIRE_ARG(k, n) , n
#define KEZ_GEN_FIRE(d, name, ...)                                                \
    HRESULT Fire_##name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FIRE_PARAM, __VA_ARGS__)) { \
        return FireArgs(d KEZ_PP_FOR_EACH(KEZ_GEN_FIRE_ARG, __VA_ARGS__));        \
    }
    KEZ_DERIDADEDED_EVENTS(KEZ_GEN_FIRE)
#undef KEZ_GEN_FIRE
#undef KEZ_GEN_FIRE_ARG
#undef KEZ_GEN_FIRE_PARAM

  private:
    struct Entry {
        std::uint32_t cookie;
        IDispatch* sink;  // null: unadvised
    };

    static void Put(VARIANT& v, BSTR value);
    static void Put(VARIANT& v, std::int32_t value);
    static void Put(VARIANT& v, std::uint64_t value);
    static void Put(VARIANT& v, std::int64_t value);
    static void Put(VARIANT& v, SAFEARRAY* value);

    template <class... T>
    HRESULT FireArgs(DISPID dispid, T... values) {
        constexpr std::uint32_t n = sizeof...(T);
        VARIANT args[n > 0 ? n : 1];
        std::uint32_t at = n;
        // Last argument first, as Invoke takes them.
        (Put(args[--at], values), ...);
        return FireVariants(dispid, args, n);
    }
    // `args` hold borrowed texts and owned arrays.
    HRESULT FireVariants(DISPID dispid, VARIANT* args, std::uint32_t count);
    bool OnOwnerThread() const {
        return std::this_thread::get_id() == m_owner;
    }

    IConnectionPointContainer* m_container;
    std::thread::id m_owner;
    std::vector<Entry> m_sinks;
    std::uint32_t m_lastCookie = 0;
    int m_firing = 0;
};
