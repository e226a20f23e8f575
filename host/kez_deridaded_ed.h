#pragma once
// `TKezDeridAdedED`: the demo's binding to the agent server. It never links the server: the
// constructor creates the class `DeridAdedED` by its class id (through its registration record),
// advises its own event sink on `_IDeridAdedEDEvents` and keeps `IDeridAdedED`. It gives one
// method per interface method and one empty virtual hook per event, both generated from the
// automation table, in the host's own types (host/host_types.h).
//
// Everything runs on the thread that created it, inside its apartment; the server's events
// reach the hooks only while that thread pumps its apartment queue (host/apartment_pump.h).
// Hooks run nested inside whatever the thread was doing, methods of this object included.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/automation_table.h"
#include "host/host_types.h"
#include "platform/com_interfaces.h"

struct IDeridAdedED;

namespace KezHost {

// A call that could not be made at all (the server missing, a failing HRESULT of the call
// itself). The server's own failures are results, not errors.
class TKezComError : public std::runtime_error {
  public:
    TKezComError(HRESULT hr, const std::string& what) : std::runtime_error(what), m_hr(hr) {}
    HRESULT Result() const { return m_hr; }

  private:
    HRESULT m_hr;
};

class TKezEventSink;

#define KEZ_HOST_PARAM(k, n) KezHost::HostIn<KezAutomation::k> n
#define KEZ_HOST_UNUSED_PARAM(k, n) [[maybe_unused]] KezHost::HostIn<KezAutomation::k> n
#define KEZ_GEN_HOST_METHOD_DECL(d, name, route, res, ...) \
    KezHost::HostResult<KezAutomation::res> name(KEZ_PP_FOR_EACH_COMMA(KEZ_HOST_PARAM, __VA_ARGS__));
#define KEZ_GEN_HOST_HOOK(d, name, ...) \
    virtual void name(KEZ_PP_FOR_EACH_COMMA(KEZ_HOST_UNUSED_PARAM, __VA_ARGS__)) {}

class TKezDeridAdedED {
  public:
    // Binds at once; a failure to bind is kept (LoadedCOM() false), never thrown.
    TKezDeridAdedED();
    virtual ~TKezDeridAdedED();
    TKezDeridAdedED(const TKezDeridAdedED&) = delete;
    TKezDeridAdedED& operator=(const TKezDeridAdedED&) = delete;

    // Whether the last wrapper constructed bound to the server. Set by the constructor only.
    static bool LoadedCOM() { return m_bLoadedCOM; }
    // Whether this wrapper's constructor bound (the program makes one wrapper; tests make more).
    bool Loaded() const { return m_bLoaded; }

    // The 81 methods. Initialize of an unbound wrapper writes the four help lines to
    // OnKezErrorLog and answers false; UnInitialize of an unbound one does nothing. Every other
    // method called while unbound tries to bind again and throws TKezComError when it cannot.
    KEZ_DERIDADEDED_METHODS(KEZ_GEN_HOST_METHOD_DECL, KEZ_GEN_NOTHING)

    // The 61 hooks, empty here.
    KEZ_DERIDADEDED_EVENTS(KEZ_GEN_HOST_HOOK)

    // The event entry: the hook of the DISPID with the arguments converted from `params`, in
    // declaration order. A DISPID outside the event table, or the wrong number of arguments,
    // calls nothing.
    void InvokeEvent(DISPID dispId, const VARIANT* const* params, std::uint32_t count);

    // The help lines written when the server cannot be found.
    static const char* const kHelpLines[4];

  private:
    // Whether the method of DISPID `d` goes to the server.
    bool Prologue(DISPID d);
    void Bind();
    void Unbind();
    static void Check(HRESULT hr, const char* method);

    static bool m_bLoadedCOM;
    bool m_bLoaded = false;
    IDeridAdedED* m_iServer = nullptr;
    IConnectionPoint* m_iEvents = nullptr;
    TKezEventSink* m_pSink = nullptr;
    std::uint32_t m_nCookie = 0;
};

#undef KEZ_GEN_HOST_METHOD_DECL
#undef KEZ_GEN_HOST_HOOK

}  // namespace KezHost
