/*
 * Keeps the server module's lock count and writes or removes its registration, per machine or per
 * user. ModuleInstall settles the scope first, then calls ModuleRegister or ModuleUnregister,
 * which both read it through Scope(). Registration stores the class record before the type
 * description, so a failure in the second step leaves the first in place until ModuleUnregister
 * runs. Errors travel as an HRESULT plus a last-error text, which must be copied before another
 * platform call that may replace it.
 */
#include "agent/automation_module.h"

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/type_description.h"
#include "platform/com_registration.h"

namespace KezAutomation {

namespace {

constinit std::atomic<std::int32_t> gLocks{0};
// Set by DllInstall("user") for the rest of the process.
constinit std::atomic<bool> gPerUser{false};
// An address inside whichever module this code is linked into.
constinit const char gAnchor = 0;

KezPlatform::RegistrationScope Scope() {
    return gPerUser.load() ? KezPlatform::RegistrationScope::kUser : KezPlatform::RegistrationScope::kMachine;
}

// The module's path, as the loader has it, made absolute.
bool ModulePath(std::string& path) {
    Dl_info info{};
    // dladdr maps an address to the loaded object that contains it, so gAnchor yields this
    // module's own file even when the host is a different executable.
    if (!dladdr(&gAnchor, &info) || !info.dli_fname || !info.dli_fname[0]) {
        KezPlatform::SetLastComErrorText("the module cannot find its own path");
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) {
        KezPlatform::SetLastComErrorText(std::string(info.dli_fname) + ": " + std::strerror(errno));
        return false;
    }
    path = resolved;
    return true;
}

// Matches the whole text and folds only A to Z. A shorter text fails at its terminator, so nothing
// beyond it is read; "users" fails the final check.
bool IsUser(LPCOLESTR text) {
    if (!text) return false;
    const char* user = "user";
    for (int i = 0; i < 4; ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != static_cast<char16_t>(user[i])) return false;
    }
    return text[4] == 0;
}

}  // namespace

void ModuleLock() {
    gLocks.fetch_add(1, std::memory_order_acq_rel);
}
void ModuleUnlock() {
    gLocks.fetch_sub(1, std::memory_order_acq_rel);
}
std::int32_t ModuleLockCount() {
    return gLocks.load(std::memory_order_acquire);
}

HRESULT ModuleCanUnloadNow() {
    return ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT ModuleRegister() {
    std::string path;
    if (!ModulePath(path)) return E_FAIL;
    KezPlatform::ClassRecord record;
    record.clsid = CLSID_DeridAdedED;
    record.name = "DeridAdedED class";
    record.programmable = true;
    record.inprocServer = path;
    record.threadingModel = "Apartment";
    record.typeLib = GuidToText(LIBID_KezDeridAdedEDLib);
    record.version = "1.0";
    const KezPlatform::RegistrationScope scope = Scope();
    HRESULT hr = KezPlatform::WriteClassRecord(scope, record);
    if (FAILED(hr)) return hr;
    std::string description;
    try {
        description = TypeDescriptionText();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return KezPlatform::WriteTypeDescription(scope, LIBID_KezDeridAdedEDLib, description);
}

HRESULT ModuleUnregister() {
    const KezPlatform::RegistrationScope scope = Scope();
    // Both removals are attempted even if the first fails. The class error takes precedence, and
    // its text is saved because the second removal may replace it.
    const HRESULT classHr = KezPlatform::RemoveClassRecord(scope, CLSID_DeridAdedED);
    const std::string classWhy = KezPlatform::LastComErrorText();
    const HRESULT libHr = KezPlatform::RemoveTypeDescription(scope, LIBID_KezDeridAdedEDLib);
    if (FAILED(classHr)) {
        KezPlatform::SetLastComErrorText(classWhy);
        return classHr;
    }
    return libHr;
}

HRESULT ModuleInstall(std::int32_t install, LPCOLESTR cmdLine) {
    if (IsUser(cmdLine)) gPerUser.store(true);
    if (!install) return ModuleUnregister();
    const HRESULT hr = ModuleRegister();
    if (FAILED(hr)) {
        // The rollback may set an error text of its own, so the reason for the failed registration
        // is kept and put back; the rollback's result is dropped.
        const std::string why = KezPlatform::LastComErrorText();
        ModuleUnregister();
        KezPlatform::SetLastComErrorText(why);
    }
    return hr;
}

}  // namespace KezAutomation
