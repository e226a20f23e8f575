/*
 * Turns a class id into an object: it finds the registration record of the class, loads the module
 * named there and asks that module for its class object. CoCreateInstance builds on
 * CoGetClassObject, which runs FindModule and then LoadModule and passes the first failure up. The
 * loaded modules are shared by all threads under one lock, while the apartment check concerns the
 * calling thread alone.
 */
#include "platform/com_activation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/com_apartment.h"
#include "platform/com_registration.h"

namespace {

using KezPlatform::SetLastComErrorText;

// Bounds the memory spent on a record: 65536 bytes are accepted, 65537 are refused.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Modules stay loaded for the life of the process; the map only saves the loader's lookups.
std::mutex gModulesLock;
// Keyed by the path exactly as the record spells it; two spellings of one file make two entries.
std::map<std::string, void*> gModules;

// kAbsent lets the search go on to the next scope, while kRefused ends it.
enum class Read { kFound, kAbsent, kRefused };

// `hr` is set only together with kRefused, and `text` is meant for use only after kFound.
Read ReadRecord(const std::string& path, std::string& text, HRESULT& hr) {
    if (path.empty() || access(path.c_str(), F_OK) != 0) return Read::kAbsent;
    std::string why;
    if (!KezPlatform::IsTrustedPath(path, why)) {
        SetLastComErrorText("registration record refused: " + why);
        hr = E_ACCESSDENIED;
        return Read::kRefused;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastComErrorText("cannot read " + path + ": " + std::strerror(errno));
        hr = E_ACCESSDENIED;
        return Read::kRefused;
    }
    char buf[4096];
    text.clear();
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is no end of file, so it
        // is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxRecordBytes) {
            close(fd);
            SetLastComErrorText("registration record " + path + " is too long");
            hr = REGDB_E_INVALIDVALUE;
            return Read::kRefused;
        }
    }
    close(fd);
    return Read::kFound;
}

// The module path of the class, from the first record found.
HRESULT FindModule(REFCLSID rclsid, std::string& module) {
    // The order gives the user's record precedence. Only an absent record leads on to the
    // machine's; one that is refused or malformed ends the search with its error.
    for (auto scope : {KezPlatform::RegistrationScope::kUser, KezPlatform::RegistrationScope::kMachine}) {
        const std::string path = KezPlatform::ClassRecordPath(scope, rclsid);
        std::string text;
        HRESULT hr = S_OK;
        const Read r = ReadRecord(path, text, hr);
        if (r == Read::kAbsent) continue;
        if (r == Read::kRefused) return hr;
        KezPlatform::ClassRecord record;
        std::string why;
        if (!KezPlatform::ParseClassRecord(text, record, why)) {
            SetLastComErrorText("registration record " + path + ": " + why);
            return REGDB_E_INVALIDVALUE;
        }
        // The path was derived from the class id, but the content must agree, so a copied or
        // misnamed record cannot activate a different class.
        if (!(record.clsid == rclsid)) {
            SetLastComErrorText("registration record " + path + " is for another class");
            return REGDB_E_INVALIDVALUE;
        }
        // The loader would resolve a relative path against the working directory and look up a
        // bare name in its search path, so the module would depend on the process environment.
        if (record.inprocServer.front() != '/') {
            SetLastComErrorText("registration record " + path + ": module path '" + record.inprocServer +
                                "' is not absolute");
            return REGDB_E_INVALIDVALUE;
        }
        // The module gets the same path check as the record, because its code will run inside this
        // process.
        if (!KezPlatform::IsTrustedPath(record.inprocServer, why)) {
            SetLastComErrorText("module refused: " + why);
            return E_ACCESSDENIED;
        }
        module = record.inprocServer;
        return S_OK;
    }
    SetLastComErrorText("class " + GuidToText(rclsid) + " is not registered");
    return REGDB_E_CLASSNOTREG;
}

HRESULT LoadModule(const std::string& path, void*& handle) {
    // Held across dlopen, so two threads asking for one module do not both load it. The mutex is
    // not recursive: code run by the module while it loads must not activate a class on the same
    // thread.
    std::lock_guard<std::mutex> g(gModulesLock);
    auto it = gModules.find(path);
    if (it != gModules.end()) {
        handle = it->second;
        return S_OK;
    }
    // Resolved at once, so a module with a missing symbol fails here rather than in a call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed load is not stored, so a later call tries again.
    if (!handle) {
        const char* text = dlerror();
        SetLastComErrorText("cannot load " + path + ": " + (text ? text : "unknown error"));
        return CO_E_ERRORINDLL;
    }
    gModules.emplace(path, handle);
    return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID rclsid, std::uint32_t dwClsContext, void* pvReserved, REFIID riid,
                         void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Drops the text of earlier calls, so what is found after a failure further down belongs to
    // this activation.
    SetLastComErrorText("");
    if (pvReserved) return E_INVALIDARG;
    if (!KezPlatform::ApartmentQueue()) {
        SetLastComErrorText("the calling thread is not inside an apartment");
        return CO_E_NOTINITIALIZED;
    }
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) {
        SetLastComErrorText("only in-process servers are provided");
        return REGDB_E_CLASSNOTREG;
    }
    std::string module;
    HRESULT hr = FindModule(rclsid, module);
    if (FAILED(hr)) return hr;
    void* handle = nullptr;
    hr = LoadModule(module, handle);
    if (FAILED(hr)) return hr;
    // Clears an older loader error, so the text read after dlsym belongs to this lookup.
    dlerror();
    auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    if (!get) {
        const char* text = dlerror();
        SetLastComErrorText(module + ": no DllGetClassObject: " + (text ? text : "symbol not found"));
        return CO_E_ERRORINDLL;
    }
    hr = get(rclsid, riid, ppv);
    if (FAILED(hr)) SetLastComErrorText(module + ": DllGetClassObject refused the class");
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, std::uint32_t dwClsContext, REFIID riid,
                         void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Covers a module that reports success but hands back no factory.
    if (!factory) return E_NOINTERFACE;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory was needed for this one call; its reference is given back whether or not the
    // creation worked.
    factory->Release();
    // CoGetClassObject emptied the text, so one present now was set later and is more exact than
    // this general one.
    if (FAILED(hr) && KezPlatform::LastComErrorText().empty())
        SetLastComErrorText("the class factory refused to create the object");
    return hr;
}

HRESULT GetActiveObject(REFCLSID, void*, IUnknown** ppunk) {
    if (!ppunk) return E_POINTER;
    *ppunk = nullptr;
    return MK_E_UNAVAILABLE;
}
