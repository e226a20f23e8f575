#pragma once
// The module of the automation server: its lock count, its one class factory, its registration
// and the five entry points it exports. A module is made by one source file that names its
// facade:
//
//     #include "agent/deridaded_object.h"
//     KEZ_AUTOMATION_MODULE(KezServerCOM::CKezServerLib)
//
// kept out of agent/ itself (whose sources all go into the kezagent library, which every module
// links), and is linked with agent/module_exports.map, which exports those five names and
// nothing else.
// Loading the module runs no code beyond constant initialisation and starts no thread.

#include <atomic>
#include <new>

#include "agent/automation_table.h"
#include "platform/com_apartment.h"
#include "platform/com_interfaces.h"

namespace KezAutomation {

// The module's lock count: one per live object and per LockServer(true).
void ModuleLock();
void ModuleUnlock();
std::int32_t ModuleLockCount();

class ModuleLockHolder {
  public:
    ModuleLockHolder() { ModuleLock(); }
    ~ModuleLockHolder() { ModuleUnlock(); }
    ModuleLockHolder(const ModuleLockHolder&) = delete;
    ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};

// S_OK when nothing holds the module, S_FALSE otherwise.
HRESULT ModuleCanUnloadNow();
// Writes the class's registration record and the type description (per machine, or per user
// once ModuleInstall switched to it), for the module this code is linked into. The first
// failure is returned; nothing is undone.
HRESULT ModuleRegister();
// Removes both again.
HRESULT ModuleUnregister();
// DllInstall: the command line "user" (in any case) switches this process to per-user
// registration; then registers (undoing everything when that fails) or unregisters.
HRESULT ModuleInstall(std::int32_t install, LPCOLESTR cmdLine);

template <class Facade>
class CDeridAdedEDT;

// The class factory of `DeridAdedED`: one per module, free-threaded, never freed.
template <class Facade>
class CDeridAdedEDFactory final : public IClassFactory {
  public:
    constexpr CDeridAdedEDFactory() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!(riid == IID_IUnknown || riid == IID_IClassFactory)) return E_NOINTERFACE;
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override { return m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    // Builds a new object on the calling thread, which must be inside an apartment.
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT LockServer(std::int32_t fLock) override {
        if (fLock)
            ModuleLock();
        else
            ModuleUnlock();
        return S_OK;
    }

  private:
    std::atomic<ULONG> m_refs{0};
};

// Made when the module loads (constant initialisation): however many threads ask at once, they
// get this one factory.
template <class Facade>
constinit CDeridAdedEDFactory<Facade> gClassFactory;

template <class Facade>
HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(rclsid == CLSID_DeridAdedED)) return CLASS_E_CLASSNOTAVAILABLE;
    return gClassFactory<Facade>.QueryInterface(riid, ppv);
}

}  // namespace KezAutomation

#define KEZ_AUTOMATION_EXPORT extern "C" __attribute__((visibility("default")))
#define KEZ_AUTOMATION_MODULE(FacadeType)                                                       \
    KEZ_AUTOMATION_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { \
        return KezAutomation::ModuleGetClassObject<FacadeType>(rclsid, riid, ppv);              \
    }                                                                                           \
    KEZ_AUTOMATION_EXPORT HRESULT DllCanUnloadNow() {                                           \
        return KezAutomation::ModuleCanUnloadNow();                                             \
    }                                                                                           \
    KEZ_AUTOMATION_EXPORT HRESULT DllRegisterServer() {                                         \
        return KezAutomation::ModuleRegister();                                                 \
    }                                                                                           \
    KEZ_AUTOMATION_EXPORT HRESULT DllUnregisterServer() {                                       \
        return KezAutomation::ModuleUnregister();                                               \
    }                                                                                           \
    KEZ_AUTOMATION_EXPORT HRESULT DllInstall(std::int32_t bInstall, LPCOLESTR pszCmdLine) {     \
        return KezAutomation::ModuleInstall(bInstall, pszCmdLine);                              \
    }
