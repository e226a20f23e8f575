/*
 * Binds a host object to a COM automation server and carries calls out and events in. A generated
 * method goes through Prologue, which binds on demand, then to the server with converted
 * arguments, and Check turns a failing HRESULT into TKezComError. An event comes in through the
 * sink's Invoke, which restores the argument order and calls InvokeEvent to pick the virtual hook
 * by DISPID. Bind and Unbind manage what both directions share: the server pointer, the connection
 * point, the sink and its cookie.
 */
#include "host/kez_deridaded_ed.h"

#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/deridaded_interface.h"
#include "host/debug_output.h"
#include "platform/com_activation.h"
#include "platform/com_registration.h"

namespace KezHost {

bool TKezDeridAdedED::m_bLoadedCOM = false;

const char* const TKezDeridAdedED::kHelpLines[4] = {
    "Unable to load libKezDeridAdedED.so automation component.",
    "Register it for this user, or as root for the whole machine.",
    "Register the component using kez-regsvr and try again.",
    "e.g. kez-regsvr --user libKezDeridAdedED.so",
};

namespace {

// The cast to unsigned keeps a negative HRESULT to eight hex digits: E_NOINTERFACE prints as
// 0x80004002, ten characters and a terminator, which fits the 16 bytes.
std::string HexResult(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

// The wrapper's event sink: an IDispatch that hands each event, its arguments put back in
// declaration order, to the wrapper. It outlives the wrapper when the server still holds it;
// from then on it passes nothing on.
class TKezEventSink final : public IDispatch {
  public:
    explicit TKezEventSink(TKezDeridAdedED* owner) : m_owner(owner) {}

    void Detach() { m_owner = nullptr; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // The event interface's own id is accepted too, because a connection point may ask its
        // sink for that id rather than for IDispatch; all three ids lead to the same pointer.
        if (!(riid == IID_IUnknown || riid == IID_IDispatch ||
              riid == KezAutomation::DIID__IDeridAdedEDEvents))
            return E_NOINTERFACE;
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(std::uint32_t* pctinfo) override {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID, LCID, std::uint16_t wFlags, DISPPARAMS* params, VARIANT*,
                   EXCEPINFO*, std::uint32_t*) override {
        if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (!m_owner) return S_OK;
        const std::uint32_t count = params && params->rgvarg ? params->cArgs : 0;
        std::vector<const VARIANT*> ordered(count);
        // DISPPARAMS stores arguments last first. With three of them, a, b and c, rgvarg holds c,
        // b, a, so ordered[0] takes rgvarg[2], which is a.
        for (std::uint32_t i = 0; i < count; ++i) ordered[i] = &params->rgvarg[count - 1 - i];
        // Nothing thrown may cross back into the server's code.
        try {
            m_owner->InvokeEvent(dispid, ordered.data(), count);
        } catch (const std::exception& e) {
            DebugLine(QString("event %1: %2").arg(dispid).arg(QString::fromUtf8(e.what())));
        } catch (...) {
            DebugLine(QString("event %1: an unknown error").arg(dispid));
        }
        return S_OK;
    }

  private:
    ~TKezEventSink() = default;
    TKezDeridAdedED* m_owner;
    // Starts at one for the creator: Bind keeps that reference in m_pSink, or releases it when
    // Advise fails. The count is not atomic and relies on the wrapper's single-thread rule.
    ULONG m_refs = 1;
};

TKezDeridAdedED::TKezDeridAdedED() {
    try {
        Bind();
        m_bLoaded = true;
    } catch (const TKezComError& e) {
        m_bLoaded = false;
        DebugLine(QString::fromUtf8(e.what()));
    }
    m_bLoadedCOM = m_bLoaded;
}

TKezDeridAdedED::~TKezDeridAdedED() {
    Unbind();
}

// m_iServer is set last, so a non-null value means the binding is complete and a repeated call
// returns at once. A throw leaves the members cleared, so a later call can try again from the
// start.
void TKezDeridAdedED::Bind() {
    if (m_iServer) return;
    // No object is ever registered as running here, but the order is the binding's own.
    IUnknown* object = nullptr;
    HRESULT hr = GetActiveObject(KezAutomation::CLSID_DeridAdedED, nullptr, &object);
    if (FAILED(hr) || !object) {
        hr = CoCreateInstance(KezAutomation::CLSID_DeridAdedED, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(&object));
        if (FAILED(hr) || !object) {
            const std::string why = KezPlatform::LastComErrorText();
            throw TKezComError(
                FAILED(hr) ? hr : E_NOINTERFACE,
                "DeridAdedED cannot be created (" + HexResult(hr) + (why.empty() ? ")" : "): " + why));
        }
    }
    // Events are optional: an object without the connection point still binds.
    IConnectionPointContainer* container = nullptr;
    if (SUCCEEDED(
            object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) &&
        container) {
        IConnectionPoint* point = nullptr;
        if (SUCCEEDED(container->FindConnectionPoint(KezAutomation::DIID__IDeridAdedEDEvents, &point)) &&
            point) {
            auto* sink = new TKezEventSink(this);
            std::uint32_t cookie = 0;
            // Success passes two references to the members, that of the connection point and the
            // sink's first one, and the cookie with them; Unbind gives all three back.
            if (SUCCEEDED(point->Advise(sink, &cookie))) {
                m_iEvents = point;
                m_pSink = sink;
                m_nCookie = cookie;
            } else {
                sink->Detach();
                sink->Release();
                point->Release();
            }
        }
        container->Release();
    }
    IDeridAdedED* server = nullptr;
    hr = object->QueryInterface(KezAutomation::IID_IDeridAdedED, reinterpret_cast<void**>(&server));
    object->Release();
    if (FAILED(hr) || !server) {
        // The sink may be advised already, so it has to be taken back before the throw.
        Unbind();
        throw TKezComError(FAILED(hr) ? hr : E_NOINTERFACE,
                           "DeridAdedED does not offer IDeridAdedED (" + HexResult(hr) + ")");
    }
    m_iServer = server;
}

// Copes with a half-finished binding and with being called twice, since each part is tested by
// itself. Events are cut off first, so none reaches the hooks while the server is being let go.
void TKezDeridAdedED::Unbind() {
    if (m_iEvents) {
        m_iEvents->Unadvise(m_nCookie);
        m_iEvents->Release();
        m_iEvents = nullptr;
    }
    if (m_pSink) {
        m_pSink->Detach();
        m_pSink->Release();
        m_pSink = nullptr;
    }
    m_nCookie = 0;
    if (m_iServer) {
        IDeridAdedED* server = m_iServer;
        m_iServer = nullptr;
        server->Release();
    }
}

bool TKezDeridAdedED::Prologue(DISPID d) {
    constexpr DISPID kInitialize = 6;
    constexpr DISPID kUnInitialize = 7;
    if (d == kInitialize && !m_bLoaded) {
        for (const char* line : kHelpLines) OnKezErrorLog(QString(), -1, QString::fromUtf8(line));
        return false;
    }
    // Answering here rather than binding keeps UnInitialize from throwing when there is no server,
    // which lets a derived destructor call it on an unbound wrapper.
    if (d == kUnInitialize && !m_bLoaded) return false;
    Bind();
    return true;
}

void TKezDeridAdedED::Check(HRESULT hr, const char* method) {
    if (FAILED(hr))
        throw TKezComError(hr, std::string("IDeridAdedED::") + method + " failed (" + HexResult(hr) + ")");
}

// Each argument brings its own leading comma, and the `_` in the method macro is a dummy first
// item for KEZ_PP_TAIL to drop. Arguments a and b with an RB result give `_ , a , b , out.Ptr()`.
// The AbiArg temporaries live until the whole call expression ends, so they outlast the server
// call.
#define KEZ_HOST_ABI_ARG(k, n) , KezHost::AbiArg<KezAutomation::k>(n).Abi()
#define KEZ_HOST_OUT_V
#define KEZ_HOST_OUT_RB , out.Ptr()
#define KEZ_HOST_OUT_RI , out.Ptr()
#define KEZ_HOST_OUT_RU , out.Ptr()
#define KEZ_HOST_OUT_RS , out.Ptr()
// The result slot exists before Prologue, so a refused call returns the slot's untouched value
// instead of reaching m_iServer.
#define KEZ_GEN_HOST_METHOD(d, name, route, res, ...)                                                \
    HostResult<KezAutomation::res> TKezDeridAdedED::name(                                            \
        KEZ_PP_FOR_EACH_COMMA(KEZ_HOST_PARAM, __VA_ARGS__)) {                                        \
        ResultSlot<KezAutomation::res> out;                                                          \
        if (!Prologue(d)) return out.Take();                                                         \
        Check(m_iServer->name(                                                                       \
                  KEZ_PP_TAIL(_ KEZ_PP_FOR_EACH(KEZ_HOST_ABI_ARG, __VA_ARGS__) KEZ_HOST_OUT_##res)), \
              #name);                                                                                \
        return out.Take();                                                                           \
    }
KEZ_DERIDADEDED_METHODS(KEZ_GEN_HOST_METHOD, KEZ_GEN_NOTHING)
#undef KEZ_GEN_HOST_METHOD

namespace {

// Calls `hook` with the `count` arguments converted by the kinds K, when the count is right.
template <class... K, class Fn>
void DispatchWith(const VARIANT* const* params, std::uint32_t count, Fn&& hook) {
    if (count != sizeof...(K)) return;
    // Pairs kind and argument by position: for two kinds, Is is 0 and 1, and hook gets *params[0]
    // converted by the first and *params[1] by the second.
    [&]<std::size_t... Is>(std::index_sequence<Is...>) {
        hook(FromVariant<K>(*params[Is])...);
    }
    (std::index_sequence_for<K...>{});
}

}  // namespace

void TKezDeridAdedED::InvokeEvent(DISPID dispId, const VARIANT* const* params, std::uint32_t count) {
#define KEZ_HOST_KIND(k, n) KezAutomation::k
#define KEZ_GEN_HOST_EVENT_CASE(d, name, ...)                                                     \
    case d:                                                                                       \
        DispatchWith<KEZ_PP_FOR_EACH_COMMA(KEZ_HOST_KIND, __VA_ARGS__)>(                          \
            params, count, [this](auto&&... a) { this->name(std::forward<decltype(a)>(a)...); }); \
        return;
    switch (dispId) {
        KEZ_DERIDADEDED_EVENTS(KEZ_GEN_HOST_EVENT_CASE)
        default:
            return;
    }
#undef KEZ_GEN_HOST_EVENT_CASE
#undef KEZ_HOST_KIND
}

}  // namespace KezHost
