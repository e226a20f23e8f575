#pragma once
// The standard interfaces of the COM-style runtime: abstract structs of pure virtuals with single
// inheritance and no virtual destructor, so that their virtual tables hold exactly the slots
// listed here, in this order (IUnknown 0-2, IDispatch 3-6). Objects are freed by their own
// Release, never by delete through an interface; the protected destructors make that a compile
// error.

#include <type_traits>

#include "platform/com_types.h"

struct ITypeInfo;  // never defined: no type information is handed out (GetTypeInfoCount is 0)
struct EXCEPINFO;  // never filled: failures are reported by HRESULT alone

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(std::uint32_t* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, std::uint32_t cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, std::uint16_t wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           std::uint32_t* puArgErr) = 0;

  protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(std::int32_t fLock) = 0;

  protected:
    ~IClassFactory() = default;
};

struct IConnectionPoint;

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

  protected:
    ~IConnectionPointContainer() = default;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, std::uint32_t* pdwCookie) = 0;
    virtual HRESULT Unadvise(std::uint32_t dwCookie) = 0;

  protected:
    ~IConnectionPoint() = default;
};

// Each interface is one pointer to its virtual table, and nothing frees through it.
static_assert(sizeof(IUnknown) == sizeof(void*) && sizeof(IDispatch) == sizeof(void*));
static_assert(sizeof(IClassFactory) == sizeof(void*) && sizeof(IConnectionPoint) == sizeof(void*) &&
              sizeof(IConnectionPointContainer) == sizeof(void*));
static_assert(!std::has_virtual_destructor_v<IUnknown> && !std::has_virtual_destructor_v<IDispatch> &&
              !std::has_virtual_destructor_v<IClassFactory> && !std::has_virtual_destructor_v<IConnectionPoint> &&
              !std::has_virtual_destructor_v<IConnectionPointContainer>);

// The entry points an in-process server module exports, by these names.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
using DllInstallFn = HRESULT (*)(std::int32_t bInstall, LPCOLESTR pszCmdLine);
