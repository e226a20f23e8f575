#pragma once
// The C++ test host of the automation class: temporary registration folders, a copy of the test
// module in a folder no one else may write, the apartment of the test's thread pumped with
// poll(), and an event sink that records what it receives.

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/automation_table.h"
#include "agent/deridaded_interface.h"
#include "platform/com_activation.h"
#include "platform/com_apartment.h"
#include "platform/com_automation.h"
#include "platform/com_registration.h"
#include "tests/agent/recording_facade.h"

namespace KezTest {

inline std::string MakeTempFolder(const char* tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/kez-" + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return "";
    return pattern;
}

inline void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), mode);
}

// One copy of a module per process, in a private folder: the module is never unloaded, so every
// test of the process uses the same one.
inline std::string PrivateCopy(const std::string& module) {
    static std::mutex lock;
    static std::vector<std::pair<std::string, std::string>> copies;
    std::lock_guard<std::mutex> g(lock);
    for (auto& [from, to] : copies)
        if (from == module) return to;
    const std::string folder = MakeTempFolder("module");
    const std::string to = folder + "/" + std::filesystem::path(module).filename().string();
    CopyFile(module, to, 0755);
    copies.emplace_back(module, to);
    // The mapping stays valid once the file is gone.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit([] {
            for (auto& [from, path] : copies) {
                std::error_code ec;
                std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
            }
        });
    }
    return to;
}

inline std::string TestModule() {
    return PrivateCopy(KEZ_TEST_MODULE);
}

// Registration folders of the test's own: XDG_DATA_HOME and KEZ_COM_MACHINE_DIR point into a
// fresh private folder until the object goes.
class TempRegistry {
  public:
    TempRegistry() : m_root(MakeTempFolder("registry")) {
        Save("XDG_DATA_HOME", m_savedData);
        Save("KEZ_COM_MACHINE_DIR", m_savedMachine);
        setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
        setenv("KEZ_COM_MACHINE_DIR", (m_root + "/machine").c_str(), 1);
    }
    ~TempRegistry() {
        Restore("XDG_DATA_HOME", m_savedData);
        Restore("KEZ_COM_MACHINE_DIR", m_savedMachine);
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& Root() const { return m_root; }
    std::string UserFolder() const { return m_root + "/data/kez-com"; }
    std::string MachineFolder() const { return m_root + "/machine"; }

    // A record of the class naming `module`.
    HRESULT Register(KezPlatform::RegistrationScope scope, const std::string& module) {
        KezPlatform::ClassRecord r;
        r.clsid = KezAutomation::CLSID_DeridAdedED;
        r.name = "DeridAdedED class";
        r.programmable = true;
        r.inprocServer = module;
        r.threadingModel = "Apartment";
        r.typeLib = GuidToText(KezAutomation::LIBID_KezDeridAdedEDLib);
        r.version = "1.0";
        return KezPlatform::WriteClassRecord(scope, r);
    }
    HRESULT RegisterTestModule() { return Register(KezPlatform::RegistrationScope::kUser, TestModule()); }

  private:
    struct Saved {
        bool had = false;
        std::string value;
    };
    static void Save(const char* name, Saved& s) {
        const char* v = std::getenv(name);
        s.had = v != nullptr;
        if (v) s.value = v;
    }
    static void Restore(const char* name, const Saved& s) {
        if (s.had)
            setenv(name, s.value.c_str(), 1);
        else
            unsetenv(name);
    }

    std::string m_root;
    Saved m_savedData;
    Saved m_savedMachine;
};

// The calling thread's apartment for the length of a test; the host pumps it with poll().
class Apartment {
  public:
    Apartment() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~Apartment() {
        Pump(0);
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    HRESULT Result() const { return m_hr; }
    // Delivers what is due, waiting up to `timeoutMs` for the first; the callbacks run.
    std::size_t Pump(int timeoutMs) {
        auto queue = KezPlatform::ApartmentQueue();
        if (!queue) return 0;
        pollfd p{queue->Fd(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return 0;
        return queue->DispatchPending();
    }
    // Pumps until `done` holds; false after a generous bound.
    bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            Pump(20);
        }
        return true;
    }

  private:
    HRESULT m_hr;
};

// A test's own copy of a variant's value.
struct ArgValue {
    VARTYPE vt = VT_EMPTY;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    std::u16string text;
    bool nullText = false;
    bool nullArray = false;
    std::int32_t lowerBound = 0;
    std::vector<std::u16string> array;
};

inline ArgValue CopyArg(const VARIANT& v) {
    ArgValue a;
    a.vt = v.vt;
    switch (v.vt) {
        case VT_I4:
            a.i = v.lVal;
            break;
        case VT_I8:
            a.i = v.llVal;
            break;
        case VT_UI8:
            a.u = v.ullVal;
            break;
        case VT_BSTR:
            a.nullText = v.bstrVal == nullptr;
            if (v.bstrVal) a.text.assign(v.bstrVal, SysStringLen(v.bstrVal));
            break;
        case VT_ARRAY | VT_BSTR: {
            a.nullArray = v.parray == nullptr;
            if (!v.parray) break;
            std::int32_t lo = 0, hi = -1;
            SafeArrayGetLBound(v.parray, 1, &lo);
            SafeArrayGetUBound(v.parray, 1, &hi);
            a.lowerBound = lo;
            for (std::int32_t k = lo; k <= hi; ++k) {
                BSTR item = nullptr;
                SafeArrayGetElement(v.parray, &k, &item);
                a.array.emplace_back(item ? std::u16string(item, SysStringLen(item)) : std::u16string());
                SysFreeString(item);
            }
            break;
        }
        default:
            break;
    }
    return a;
}

struct SinkEvent {
    DISPID dispid = 0;
    bool iidNull = false;
    LCID lcid = 0;
    std::uint16_t flags = 0;
    bool resultNull = false;
    std::vector<ArgValue> args;  // in declaration order
};

// An event sink: an IDispatch that records each call, then runs the test's hook.
class RecordingSink final : public IDispatch {
  public:
    // `answerEventIid`: whether QueryInterface also answers the event interface's id.
    explicit RecordingSink(bool answerEventIid = true, bool answerDispatch = true)
        : m_eventIid(answerEventIid), m_dispatch(answerDispatch) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || (m_dispatch && riid == IID_IDispatch) ||
            (m_eventIid && riid == KezAutomation::DIID__IDeridAdedEDEvents)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(std::uint32_t* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, std::uint16_t flags, DISPPARAMS* params,
                   VARIANT* result, EXCEPINFO*, std::uint32_t*) override {
        SinkEvent e;
        e.dispid = dispid;
        e.iidNull = riid == IID_NULL;
        e.lcid = lcid;
        e.flags = flags;
        e.resultNull = result == nullptr;
        if (params)
            for (std::uint32_t k = params->cArgs; k-- > 0;) e.args.push_back(CopyArg(params->rgvarg[k]));
        events.push_back(std::move(e));
        if (onEvent) onEvent(*this, dispid);
        return answer;
    }

    std::vector<SinkEvent> events;
    std::function<void(RecordingSink&, DISPID)> onEvent;
    HRESULT answer = S_OK;
    ULONG Refs() const { return m_refs; }

  private:
    ~RecordingSink() = default;
    ULONG m_refs = 1;  // the test's reference
    bool m_eventIid;
    bool m_dispatch;
};

// The object's connection point, AddRef'd; null when it has none.
inline IConnectionPoint* EventPoint(IUnknown* object) {
    IConnectionPointContainer* container = nullptr;
    if (FAILED(object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))))
        return nullptr;
    IConnectionPoint* point = nullptr;
    container->FindConnectionPoint(KezAutomation::DIID__IDeridAdedEDEvents, &point);
    container->Release();
    return point;
}

inline std::uint32_t Advise(IUnknown* object, IUnknown* sink) {
    IConnectionPoint* point = EventPoint(object);
    if (!point) return 0;
    std::uint32_t cookie = 0;
    point->Advise(sink, &cookie);
    point->Release();
    return cookie;
}

inline HRESULT Unadvise(IUnknown* object, std::uint32_t cookie) {
    IConnectionPoint* point = EventPoint(object);
    if (!point) return E_FAIL;
    const HRESULT hr = point->Unadvise(cookie);
    point->Release();
    return hr;
}

// An owned BSTR for building arguments.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(const std::u16string& text)
        : m_text(SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()))) {}
    ~Bstr() { SysFreeString(m_text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return m_text; }
    BSTR* out() {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    std::u16string str() const { return m_text ? std::u16string(m_text, SysStringLen(m_text)) : u""; }

  private:
    BSTR m_text = nullptr;
};

// Creates the class through activation, on the calling thread (inside an apartment).
inline IDeridAdedED* CreateServer(HRESULT* result = nullptr) {
    IDeridAdedED* server = nullptr;
    const HRESULT hr = CoCreateInstance(KezAutomation::CLSID_DeridAdedED, nullptr, CLSCTX_INPROC_SERVER,
                                        KezAutomation::IID_IDeridAdedED, reinterpret_cast<void**>(&server));
    if (result) *result = hr;
    return server;
}

}  // namespace KezTest
