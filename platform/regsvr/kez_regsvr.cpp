// kez-regsvr [-u] [--user] <module>: registers an in-process server module (or, with -u,
// removes its registration), machine-wide or, with --user, for the calling user only. It loads
// the module and calls its own entry point: DllRegisterServer or DllUnregisterServer, or
// DllInstall with the command line "user".

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/com_interfaces.h"
#include "platform/com_registration.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: kez-regsvr [-u] [--user] <module>\n"
                 "  -u      remove the module's registration\n"
                 "  --user  for the calling user only (else for the machine)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool remove = false;
    bool user = false;
    const char* module = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0)
            remove = true;
        else if (std::strcmp(argv[i], "--user") == 0)
            user = true;
        else if (argv[i][0] == '-' || module)
            return Usage();
        else
            module = argv[i];
    }
    if (!module) return Usage();
    // An absolute path: the module records the path it was loaded from.
    char resolved[PATH_MAX];
    if (!realpath(module, resolved)) {
        std::fprintf(stderr, "kez-regsvr: %s: %s\n", module, std::strerror(errno));
        return 1;
    }
    void* handle = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        std::fprintf(stderr, "kez-regsvr: cannot load %s: %s\n", resolved, why ? why : "unknown error");
        return 1;
    }
    const char* entry = user ? "DllInstall" : remove ? "DllUnregisterServer" : "DllRegisterServer";
    void* symbol = dlsym(handle, entry);
    if (!symbol) {
        std::fprintf(stderr, "kez-regsvr: %s has no entry point %s\n", resolved, entry);
        return 1;
    }
    HRESULT hr;
    if (user)
        hr = reinterpret_cast<DllInstallFn>(symbol)(remove ? 0 : 1, u"user");
    else
        hr = reinterpret_cast<DllRegisterServerFn>(symbol)();
    if (FAILED(hr)) {
        const std::string why = KezPlatform::LastComErrorText();
        std::fprintf(stderr, "kez-regsvr: %s failed in %s: 0x%08X%s%s\n", entry, resolved,
                     static_cast<unsigned>(hr), why.empty() ? "" : ": ", why.c_str());
        return 1;
    }
    std::printf("kez-regsvr: %s %s %s\n", resolved, remove ? "unregistered" : "registered",
                user ? "for the user" : "for the machine");
    return 0;
}
