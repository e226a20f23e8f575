#pragma once
// Activation by class id: the registration record of the class (the user's first, then the
// machine's) names its module, which is loaded once and never unloaded, because threads it
// started may still run its code. There is no running-object table.
//
// A record or module that others could have written is refused (E_ACCESSDENIED), as is a
// module path that is not absolute (REGDB_E_INVALIDVALUE); no record at all gives
// REGDB_E_CLASSNOTREG; a module that does not load, or lacks DllGetClassObject, gives
// CO_E_ERRORINDLL. KezPlatform::LastComErrorText() then says why, with the loader's own text.

#include "platform/com_interfaces.h"

// Creates an object of the class on the calling thread, which must be inside an apartment
// (CO_E_NOTINITIALIZED otherwise). Only in-process servers are provided.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, std::uint32_t dwClsContext, REFIID riid,
                         void** ppv);
// The class object (IClassFactory) of the class, from its module's DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID rclsid, std::uint32_t dwClsContext, void* pvReserved, REFIID riid,
                         void** ppv);
// Always MK_E_UNAVAILABLE: no object is ever registered as running.
HRESULT GetActiveObject(REFCLSID rclsid, void* pvReserved, IUnknown** ppunk);
