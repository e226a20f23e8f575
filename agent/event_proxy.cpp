/*
 * Keeps the list of event sinks connected to one automation object and delivers each event to them
 * through IDispatch::Invoke. Advise stores a sink reference under a fresh cookie, Unadvise empties
 * the entry with that cookie, and FireVariants walks the list by index. Sinks may call back into
 * this object during any of these, so entries are emptied in place and the list is trimmed only
 * when m_firing is 0. Lifetime is not counted here but forwarded to the container.
 */
#include "agent/event_proxy.h"

#include "platform/com_automation.h"

CProxy_IDeridAdedEDEvents::CProxy_IDeridAdedEDEvents(IConnectionPointContainer* container,
                                                     std::thread::id owner)
    : m_container(container), m_owner(owner) {}

CProxy_IDeridAdedEDEvents::~CProxy_IDeridAdedEDEvents() {
    UnadviseAll();
}

HRESULT CProxy_IDeridAdedEDEvents::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// One count serves both objects: a client holding just the connection point keeps the container
// alive, and the last Release through either pointer ends both.
ULONG CProxy_IDeridAdedEDEvents::AddRef() {
    return m_container->AddRef();
}
ULONG CProxy_IDeridAdedEDEvents::Release() {
    return m_container->Release();
}

HRESULT CProxy_IDeridAdedEDEvents::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
    *pIID = KezAutomation::DIID__IDeridAdedEDEvents;
    return S_OK;
}

HRESULT CProxy_IDeridAdedEDEvents::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = nullptr;
    if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
    m_container->AddRef();
    *ppCPC = m_container;
    return S_OK;
}

HRESULT CProxy_IDeridAdedEDEvents::Advise(IUnknown* pUnkSink, std::uint32_t* pdwCookie) {
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
    // The sink's QueryInterface runs foreign code: the object stays alive across it.
    IConnectionPointContainer* owner = m_container;
    // Paired with the Release at the end, after which no member may be touched.
    owner->AddRef();
    HRESULT hr = S_OK;
    IDispatch* sink = nullptr;
    // A sink may implement the event interface by its own IID or plain IDispatch alone; the second
    // query covers the latter. The reference gained here is the one the entry keeps.
    if (FAILED(pUnkSink->QueryInterface(KezAutomation::DIID__IDeridAdedEDEvents,
                                        reinterpret_cast<void**>(&sink))) ||
        !sink) {
        sink = nullptr;
        if (FAILED(pUnkSink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&sink)))) sink = nullptr;
    }
    if (!sink) {
        hr = CONNECT_E_CANNOTCONNECT;
    } else if (m_lastCookie == UINT32_MAX) {
        sink->Release();
        hr = CONNECT_E_ADVISELIMIT;
    } else {
        // The counter stops at UINT32_MAX rather than wrapping, so a cookie is not given out twice
        // even though entries are reused.
        const std::uint32_t cookie = ++m_lastCookie;
        bool placed = false;
        for (Entry& e : m_sinks) {
            if (!e.sink) {
                e = Entry{cookie, sink};
                placed = true;
                break;
            }
        }
        if (!placed) {
            try {
                // Appending may move the array during a firing, which is why FireVariants holds
                // indexes and no references into it.
                m_sinks.push_back(Entry{cookie, sink});
            } catch (const std::bad_alloc&) {
                sink->Release();
                hr = E_OUTOFMEMORY;
            }
        }
        if (SUCCEEDED(hr)) *pdwCookie = cookie;
    }
    owner->Release();
    return hr;
}

HRESULT CProxy_IDeridAdedEDEvents::Unadvise(std::uint32_t dwCookie) {
    if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
    if (dwCookie == 0) return CONNECT_E_NOCONNECTION;
    for (Entry& e : m_sinks) {
        // An emptied entry keeps its old cookie, so the sink test is what makes a second Unadvise
        // with it fail.
        if (e.cookie == dwCookie && e.sink) {
            IDispatch* sink = e.sink;
            // Emptied before the Release, so a call coming back from the sink finds it already
            // disconnected.
            e.sink = nullptr;
            // Trailing empty entries go while no event walks the array.
            if (m_firing == 0)
                while (!m_sinks.empty() && !m_sinks.back().sink) m_sinks.pop_back();
            // Last: the sink's Release may free this very object.
            sink->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

void CProxy_IDeridAdedEDEvents::UnadviseAll() {
    std::vector<Entry> sinks;
    // The list is detached first: a sink that calls back while being released meets an empty list,
    // and the loop walks a vector nobody else can change.
    sinks.swap(m_sinks);
    for (Entry& e : sinks)
        if (e.sink) e.sink->Release();
}

std::size_t CProxy_IDeridAdedEDEvents::SinkCount() const {
    std::size_t n = 0;
    for (const Entry& e : m_sinks) n += e.sink != nullptr;
    return n;
}

void CProxy_IDeridAdedEDEvents::Put(VARIANT& v, BSTR value) {
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = value;
}
void CProxy_IDeridAdedEDEvents::Put(VARIANT& v, std::int32_t value) {
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
}
void CProxy_IDeridAdedEDEvents::Put(VARIANT& v, std::uint64_t value) {
    VariantInit(&v);
    v.vt = VT_UI8;
    v.ullVal = value;
}
void CProxy_IDeridAdedEDEvents::Put(VARIANT& v, std::int64_t value) {
    VariantInit(&v);
    v.vt = VT_I8;
    v.llVal = value;
}
// Stores the pointer alone; FireVariants destroys the array after the last sink.
void CProxy_IDeridAdedEDEvents::Put(VARIANT& v, SAFEARRAY* value) {
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_BSTR;
    v.parray = value;
}

// Sends one event to every connected sink and returns the last one's answer, or S_OK when there is
// none. The texts in `args` stay the caller's, while the arrays are consumed.
HRESULT CProxy_IDeridAdedEDEvents::FireVariants(DISPID dispid, VARIANT* args, std::uint32_t count) {
    HRESULT last = S_OK;
    // A depth, not a flag: an event raised from inside a sink takes it from 1 to 2 and back to 1,
    // so the inner call leaves the outer walk's entries in place.
    ++m_firing;
    // Entries are read again for each index: a sink may unadvise itself or another meanwhile.
    const std::size_t entries = m_sinks.size();
    // No allocation here but the texts': firing runs inside the server's event delivery.
    static_assert(KezAutomation::kMaxEventParams <= 16);
    VARIANT copies[16];
    if (count > 16) count = 16;
    for (std::size_t i = 0; i < entries; ++i) {
        // UnadviseAll can shrink the list to nothing during the walk, hence the bounds test.
        // Entries appended meanwhile lie past `entries` and miss this event.
        if (i >= m_sinks.size() || !m_sinks[i].sink) continue;
        IDispatch* sink = m_sinks[i].sink;
        // Keeps the sink alive through its own Invoke, since an Unadvise from within it drops the
        // list's reference.
        sink->AddRef();
        // Each sink gets texts of its own; arrays are shared and stay the server's.
        for (std::uint32_t k = 0; k < count; ++k) {
            copies[k] = args[k];
            if (args[k].vt == VT_BSTR && args[k].bstrVal)
                copies[k].bstrVal = SysAllocStringLen(args[k].bstrVal, SysStringLen(args[k].bstrVal));
        }
        DISPPARAMS params{count ? copies : nullptr, nullptr, count, 0};
        last = sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                            nullptr);
        for (std::uint32_t k = 0; k < count; ++k)
            if (copies[k].vt == VT_BSTR) SysFreeString(copies[k].bstrVal);
        sink->Release();
    }
    --m_firing;
    if (m_firing == 0)
        while (!m_sinks.empty() && !m_sinks.back().sink) m_sinks.pop_back();
    // Runs with no sink connected too, as the arrays were handed over either way.
    for (std::uint32_t k = 0; k < count; ++k)
        if (args[k].vt == (VT_ARRAY | VT_BSTR)) SafeArrayDestroy(args[k].parray);
    return last;
}
