// The automation module: its class factory (from many threads at once), its lock count, its
// registration per machine and per user, what activation by class id refuses, that loading it
// starts no thread and that it exports its five entry points alone; and kez-regsvr.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/agent/com_host.h"
#include "tests/interop/child_process.h"

namespace {

using namespace KezTest;
using KezPlatform::RegistrationScope;

// Drives the module through its binary interface: the tests load it with dlopen, find entry points
// by name and call them, then check result codes, the files written and the error text. One handle
// serves the tests of this process, so the module's lock count carries over and a test that raises
// it has to bring it back to zero. Scenarios that need untouched module state restart this
// executable with two environment variables set; a static initialiser sees them, runs the scenario
// and exits with a code that the parent compares with 0. The export check parses the module's
// file, and kez-regsvr is judged as a child process.
std::string ReadText(const std::string& path) {
    return interop::FileText(path);
}
// F_OK asks for presence alone, so a folder counts as well as a file; the check that no user
// folder was made relies on that.
bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The static local loads the module on the first call and keeps that handle for the life of the
// process. RTLD_NOW resolves the functions at load, so an unresolved symbol fails here and not in
// the middle of a test.
void* Module() {
    static void* handle = dlopen(TestModule().c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle;
}
// The caller has to name the function type that matches the symbol, since dlsym returns an untyped
// pointer and the cast checks nothing.
template <class Fn>
Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(dlsym(Module(), name));
}

// Takes the count from the kernel's status text for this process. It returns 0 when the file can't
// be opened or has no such line; a live process has at least one thread, so 0 can serve as the
// failure value.
std::size_t Threads() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::size_t n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
    std::fclose(f);
    return n;
}

// ---- scenarios run in a fresh process (the test program started again), because they need a
// process whose module state nothing else touched ----

int ChildScenario(const char* which) {
    // Each failure has its own exit code, so the parent's message shows which step broke: 90 for
    // no module path, 91 for a failed load, 92 for a changed thread count, 99 for an unknown
    // scenario, and 1 to 9 for the steps of the per-user run.
    const char* module = std::getenv("KEZ_CHILD_MODULE");
    if (!module) return 90;
    if (std::string(which) == "threads") {
        // Counted before dlopen, because the module's static initialisers run inside that call and
        // are where a thread would be started.
        const std::size_t before = Threads();
        void* h = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return 91;
        }
        const std::size_t after = Threads();
        std::fprintf(stderr, "threads before %zu, after %zu\n", before, after);
        // Two failed counts would compare equal as 0 and 0, so the count must also be above zero.
        return before == after && before > 0 ? 0 : 92;
    }
    if (std::string(which) == "per-user") {
        void* h = dlopen(module, RTLD_NOW | RTLD_LOCAL);
        if (!h) return 91;
        auto install = reinterpret_cast<DllInstallFn>(dlsym(h, "DllInstall"));
        auto reg = reinterpret_cast<DllRegisterServerFn>(dlsym(h, "DllRegisterServer"));
        auto unreg = reinterpret_cast<DllUnregisterServerFn>(dlsym(h, "DllUnregisterServer"));
        const std::string user =
            KezPlatform::ClassRecordPath(RegistrationScope::kUser, KezAutomation::CLSID_DeridAdedED);
        const std::string machine =
            KezPlatform::ClassRecordPath(RegistrationScope::kMachine, KezAutomation::CLSID_DeridAdedED);
        const std::string userLib = KezPlatform::TypeDescriptionPath(RegistrationScope::kUser,
                                                                     KezAutomation::LIBID_KezDeridAdedEDLib);
        // The scope word is given in three spellings over this scenario, USER, User and user, and
        // each has to select the user's records whatever its case.
        if (install(1, u"USER") != S_OK) return 1;
        if (!Exists(user) || !Exists(userLib) || Exists(machine)) return 2;
        // With the record gone, the check after the next registration can succeed only if that
        // call wrote it again.
        if (unlink(user.c_str()) != 0) return 3;
        // The switch holds for the rest of the process.
        if (reg() != S_OK) return 4;
        if (!Exists(user) || Exists(machine)) return 5;
        // Plain unregistration takes no scope argument, so it too must follow the earlier switch
        // and remove both the user's record and the type description.
        if (unreg() != S_OK) return 6;
        if (Exists(user) || Exists(userLib)) return 7;
        if (install(1, u"User") != S_OK || !Exists(user)) return 8;
        // A first argument of 0 means remove, where 1 meant install.
        if (install(0, u"user") != S_OK || Exists(user)) return 9;
        return 0;
    }
    return 99;
}

// As a namespace-scope constant with a run-time initialiser, this runs before main, so a child
// never gets to run the test suite. _Exit ends the process at once, without static destructors or
// exit handlers. In the ordinary run the variable is absent and the value is just 0.
const int kChildRan = [] {
    if (const char* which = std::getenv("KEZ_MODULE_TEST_CHILD")) std::_Exit(ChildScenario(which));
    return 0;
}();

// Runs a scenario in a new process of this program; its exit code.
int RunChild(const char* which, const std::string& module, std::string& output) {
    // The child gets its orders through the environment, so both variables must be set before the
    // process object is constructed. They are removed right after it, so that processes started
    // later don't inherit them.
    setenv("KEZ_MODULE_TEST_CHILD", which, 1);
    setenv("KEZ_CHILD_MODULE", module.c_str(), 1);
    const std::string log = MakeTempFolder("child") + "/out";
    interop::ChildProcess child({"/proc/self/exe"}, log);
    unsetenv("KEZ_MODULE_TEST_CHILD");
    unsetenv("KEZ_CHILD_MODULE");
    int status = -1;
    const bool ended = child.WaitExit(60000, &status);
    // The output is collected before the folder that holds the log is deleted.
    output = child.Output();
    std::filesystem::remove_all(std::filesystem::path(log).parent_path());
    if (!ended) return -1;
    // A timeout of 60 seconds gives -1. Death by signal is folded into the shell's form, 128 plus
    // the signal number, so a segmentation fault (11) shows as 139 and can't be mistaken for a
    // scenario's own code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- the class factory ----

TEST(AutomationModule, ClassObjectFromManyThreads) {
    auto get = Entry<DllGetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(get, nullptr) << dlerror();
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Each thread writes only its own element and the main thread reads after the joins, so the
    // vector needs no lock.
    std::vector<void*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A simple barrier: each thread announces itself and spins until all eight have
            // arrived, so that the first calls into the factory code overlap as much as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int k = 0; k < 200; ++k) {
                IClassFactory* factory = nullptr;
                ASSERT_EQ(get(KezAutomation::CLSID_DeridAdedED, IID_IClassFactory,
                              reinterpret_cast<void**>(&factory)),
                          S_OK);
                // The first pointer is kept for comparison only and is never dereferenced after
                // its Release. Later rounds must return the same address, and after the joins the
                // eight slots are compared with each other.
                if (seen[static_cast<std::size_t>(t)] == nullptr) seen[static_cast<std::size_t>(t)] = factory;
                EXPECT_EQ(seen[static_cast<std::size_t>(t)], factory);
                // Each lock is paired with an unlock in the same round. After 8 times 200 rounds
                // the count must be back at zero, which the DllCanUnloadNow check after the joins
                // confirms; a lost update in the counter would leave it off.
                factory->LockServer(1);
                factory->LockServer(0);
                factory->Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (void* f : seen) EXPECT_EQ(f, seen[0]) << "one class factory";
    EXPECT_EQ(Entry<DllCanUnloadNowFn>("DllCanUnloadNow")(), S_OK);
}

TEST(AutomationModule, ClassObjectRefusals) {
    auto get = Entry<DllGetClassObjectFn>("DllGetClassObject");
    // Starts as a non-null value so that the later null check proves the call cleared the output.
    // It is set again before the next refusal for the same reason.
    void* p = reinterpret_cast<void*>(1);
    // An interface id stands in for the class id here: a well-formed id that names no class of
    // this module.
    EXPECT_EQ(get(KezAutomation::IID_IDeridAdedED, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(get(KezAutomation::CLSID_DeridAdedED, IID_IClassFactory, nullptr), E_POINTER);
    p = reinterpret_cast<void*>(1);
    // The class is right but the factory doesn't offer this interface, so the error differs from
    // the one for an unknown class.
    EXPECT_EQ(get(KezAutomation::CLSID_DeridAdedED, IID_IDispatch, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(get(KezAutomation::CLSID_DeridAdedED, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
}

TEST(AutomationModule, CreateInstanceAndTheLockCount) {
    Apartment apartment;
    auto canUnload = Entry<DllCanUnloadNowFn>("DllCanUnloadNow");
    IClassFactory* factory = nullptr;
    ASSERT_EQ(Entry<DllGetClassObjectFn>("DllGetClassObject")(
                  KezAutomation::CLSID_DeridAdedED, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    // The factory pointer is still held at this point, yet the module reports that it can unload:
    // a reference to the factory doesn't count, only live objects and explicit locks do.
    EXPECT_EQ(canUnload(), S_OK);

    IDeridAdedED* server = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, KezAutomation::IID_IDeridAdedED, reinterpret_cast<void**>(&server)),
        S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "an object is alive";
    server->Release();
    EXPECT_EQ(canUnload(), S_OK);

    EXPECT_EQ(factory->LockServer(1), S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "a lock is held";
    EXPECT_EQ(factory->LockServer(0), S_OK);
    EXPECT_EQ(canUnload(), S_OK);

    void* p = reinterpret_cast<void*>(1);
    // The factory merely serves as some non-null outer object, since a non-null outer is what gets
    // refused.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    // Asking for an unsupported interface may fail only after the object has been built, so this
    // checks that the failure path released it and left no count behind.
    EXPECT_EQ(FacadeLog::Get().Alive(), 0u) << "the refused object was freed";
    EXPECT_EQ(canUnload(), S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    // Apartment membership belongs to a thread, so a new thread has none even though the test's
    // own thread does. It is joined at once because it uses the factory by reference and the
    // factory is released next.
    std::thread([&] {
        void* q = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, &q), CO_E_NOTINITIALIZED) << "no apartment";
    }).join();
    factory->Release();
}

// ---- registration ----

TEST(AutomationModule, RegisterPerMachineThenUnregister) {
    Apartment apartment;
    TempRegistry registry;
    // Registration goes first to the machine scope when nothing has selected the user scope in
    // this process. The per-user switch lasts as long as the process, which is why that scenario
    // runs in a child.
    ASSERT_EQ(Entry<DllRegisterServerFn>("DllRegisterServer")(), S_OK) << KezPlatform::LastComErrorText();
    const std::string record = registry.MachineFolder() + "/{47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}.class";
    const std::string library = registry.MachineFolder() + "/{687acfc5-13a8-443e-a37c-04a7cc491ede}.typelib";
    ASSERT_TRUE(Exists(record));
    ASSERT_TRUE(Exists(library));
    EXPECT_FALSE(Exists(registry.UserFolder()));
    char real[PATH_MAX];
    // The record holds the resolved path, so the expected text needs realpath to match when the
    // test module is reached through a symbolic link.
    ASSERT_NE(realpath(TestModule().c_str(), real), nullptr);
    EXPECT_EQ(ReadText(record),
              "# Registration record of an in-process automation class\n"
              "CLSID={47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}\n"
              "Class=DeridAdedED class\n"
              "Programmable=\n"
              "InprocServer32=" +
                  std::string(real) +
                  "\n"
                  "ThreadingModel=Apartment\n"
                  "TypeLib={687ACFC5-13A8-443E-A37C-04A7CC491EDE}\n"
                  "Version=1.0\n");
    struct stat st;
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    // The mask drops the file type bits. Readable by all and writable by the owner alone matters
    // to activation, which refuses a record that others may write.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing but the two files: the temporary ones were renamed into place.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(registry.MachineFolder())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 2u);

    const std::string description = ReadText(library);
    // Each fragment is looked for on its own, so a failure names the missing one; their order in
    // the description isn't checked.
    for (const char* line :
         {"library KezDeridAdedEDLib", "uuid(687ACFC5-13A8-443E-A37C-04A7CC491EDE), version(1.0), lcid(1033)",
          "helpstring(\"KezDeridAdedED v2.6.2.0\")", "interface IDeridAdedED : IDispatch",
          "dual, oleautomation, nonextensible",
          "[id(6)] HRESULT Initialize([in] BSTR DomainRealm, [out, retval] BOOL* Result);",
          "[id(7)] HRESULT UnInitialize();",
          "[id(34)] HRESULT DialCallSession([in] BSTR CallerName, [in] BSTR CallerId, [in] BSTR DialNo, [in] "
          "BSTR "
          "ToPeerName, [in] I4 Timeout, [in] BSTR KeyOpenAI, [in] BSTR Prompt, [in] BSTR Model, [in] BSTR "
          "Voice, [in] "
          "R8 OutputAudioSpeed, [out, retval] UI8* Result);",
          "dispinterface _IDeridAdedEDEvents",
          "[id(19)] HRESULT OnFunctionCallOpenAI([in] UI8 SessionId, [in] BSTR FuncName, [in] BSTR CallId, "
          "[in] "
          "SAFEARRAY(BSTR) ParamNames, [in] SAFEARRAY(BSTR) ParamValues);",
          "[id(42)] HRESULT OnVectorSearchStartedOpenAI([in] UI8 SessionId, [in] BSTR earchName, [in] BSTR "
          "Query);",
          "[id(54)] HRESULT OnCallSessionRecordedWaveREC([in] UI8 SessionId, [in] I8 DataREC, [in] I4 "
          "SizeREC, [in] I4 "
          "TypeREC);",
          "coclass DeridAdedED", "[default, source] dispinterface _IDeridAdedEDEvents;"})
        EXPECT_NE(description.find(line), std::string::npos) << line;
    // The text is cut at the first dispinterface, so an event numbered 5 wouldn't count against
    // the methods. The closing bracket in the searched text keeps 54, for example, from matching.
    const std::string methods = description.substr(0, description.find("dispinterface"));
    EXPECT_EQ(methods.find("[id(5)]"), std::string::npos) << "DISPID 5 is not assigned";

    // The machine's record activates the class.
    HRESULT hr;
    IDeridAdedED* server = CreateServer(&hr);
    ASSERT_EQ(hr, S_OK) << KezPlatform::LastComErrorText();
    server->Release();

    ASSERT_EQ(Entry<DllUnregisterServerFn>("DllUnregisterServer")(), S_OK);
    EXPECT_FALSE(Exists(record));
    EXPECT_FALSE(Exists(library));
    // The same call succeeded a few lines earlier, so this failure comes from the removed record.
    EXPECT_EQ(CreateServer(&hr), nullptr);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Entry<DllUnregisterServerFn>("DllUnregisterServer")(), S_OK) << "nothing left to remove";
}

TEST(AutomationModule, RegistrationFailureIsReported) {
    TempRegistry registry;
    // A file where the folder should be.
    ASSERT_TRUE(std::ofstream(registry.MachineFolder()).good());
    // Any failure code will do; what is fixed is that the error text names the path that stood in
    // the way.
    EXPECT_TRUE(FAILED(Entry<DllRegisterServerFn>("DllRegisterServer")()));
    EXPECT_NE(KezPlatform::LastComErrorText().find(registry.MachineFolder()), std::string::npos)
        << KezPlatform::LastComErrorText();
}

TEST(AutomationModule, InstallPerUser) {
    TempRegistry registry;
    std::string output;
    EXPECT_EQ(RunChild("per-user", TestModule(), output), 0) << output;
}

TEST(AutomationModule, LoadingStartsNoThread) {
    // A copy of its own: this process must not have loaded it before.
    const std::string folder = MakeTempFolder("fresh");
    const std::string module = folder + "/libKezDeridAdedEDFresh.so";
    CopyFile(KEZ_TEST_MODULE, module, 0755);
    std::string output;
    // The child returns 0 only when its thread counts before and after the load agree; otherwise
    // its output, printed on failure, shows both numbers.
    EXPECT_EQ(RunChild("threads", module, output), 0) << output;
    std::filesystem::remove_all(folder);
}

// ---- activation ----

TEST(AutomationModule, ActivationRefusals) {
    Apartment apartment;
    const std::string files = MakeTempFolder("files");
    const std::string garbage = files + "/garbage.so";
    std::ofstream(garbage) << "not a shared object\n";
    // The mode is set explicitly so that the permission check lets the file through and the
    // refusal comes from the loader.
    chmod(garbage.c_str(), 0644);
    const std::string notServer = PrivateCopy(KEZ_NOT_A_SERVER);
    const std::string writable = files + "/writable.so";
    // Mode 0775 differs from the usual 0755 only in the group's write bit, and that alone must be
    // enough for a refusal.
    CopyFile(KEZ_TEST_MODULE, writable, 0775);

    struct Case {
        const char* what;
        std::string module;  // empty: no record
        HRESULT want;
        const char* text;  // in the error text
    };
    // The last two rows share one result code, so the expected text is what tells a writable
    // module from an absent one.
    const Case cases[] = {
        {"no record", "", REGDB_E_CLASSNOTREG, "not registered"},
        {"a module that does not load", garbage, CO_E_ERRORINDLL, "garbage.so"},
        {"a module without the entry point", notServer, CO_E_ERRORINDLL, "DllGetClassObject"},
        {"a relative module path", "relative/libKezDeridAdedEDTest.so", REGDB_E_INVALIDVALUE, "not absolute"},
        {"a module others may write", writable, E_ACCESSDENIED, "may be written by other users"},
        {"a module that is not there", files + "/missing.so", E_ACCESSDENIED, "missing.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry for each row keeps one row's record from being found by the next; the
        // first row depends on finding none.
        TempRegistry registry;
        if (!c.module.empty()) {
            ASSERT_EQ(registry.Register(RegistrationScope::kUser, c.module), S_OK);
        }
        HRESULT hr;
        EXPECT_EQ(CreateServer(&hr), nullptr);
        EXPECT_EQ(hr, c.want);
        const std::string why = KezPlatform::LastComErrorText();
        EXPECT_NE(why.find(c.text), std::string::npos) << why;
    }
    {
        // The loader's own words are kept.
        TempRegistry registry;
        registry.Register(RegistrationScope::kUser, garbage);
        CreateServer();
        // Clears any pending loader error, so that the message read below belongs to the dlopen
        // between the two calls.
        dlerror();
        EXPECT_EQ(dlopen(garbage.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
        const std::string loader = dlerror();
        EXPECT_NE(KezPlatform::LastComErrorText().find(loader), std::string::npos) << loader;
    }
    {
        // A record that others may write is refused, as is one for another class.
        TempRegistry registry;
        ASSERT_EQ(registry.RegisterTestModule(), S_OK);
        const std::string record =
            KezPlatform::ClassRecordPath(RegistrationScope::kUser, KezAutomation::CLSID_DeridAdedED);
        chmod(record.c_str(), 0666);
        HRESULT hr;
        EXPECT_EQ(CreateServer(&hr), nullptr);
        EXPECT_EQ(hr, E_ACCESSDENIED);
        // Restores an acceptable mode first, so that the next refusal can only come from the
        // record's contents.
        chmod(record.c_str(), 0644);
        std::string text = ReadText(record);
        // Changes one digit of the class id inside the file while the file name keeps the old one.
        // The record is still found by its name but now describes another class.
        text.replace(text.find("47ddf46d"), 8, "47ddf46e");
        // Rewriting an existing file keeps its mode, and the temporary stream is closed at the end
        // of the statement, so the activation below reads the full text.
        std::ofstream(record) << text;
        EXPECT_EQ(CreateServer(&hr), nullptr);
        EXPECT_EQ(hr, REGDB_E_INVALIDVALUE);
    }
    {
        // The user's record comes first, the machine's after it.
        TempRegistry registry;
        ASSERT_EQ(registry.Register(RegistrationScope::kMachine, TestModule()), S_OK);
        HRESULT hr;
        IDeridAdedED* server = CreateServer(&hr);
        ASSERT_EQ(hr, S_OK);
        server->Release();
        ASSERT_EQ(registry.Register(RegistrationScope::kUser, garbage), S_OK);
        // The machine's record still names a module that works, as shown just above. The load
        // error therefore proves both that the user's record is tried first and that its failure
        // doesn't fall back to the machine's.
        EXPECT_EQ(CreateServer(&hr), nullptr);
        EXPECT_EQ(hr, CO_E_ERRORINDLL);
    }
    IUnknown* running = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(GetActiveObject(KezAutomation::CLSID_DeridAdedED, nullptr, &running), MK_E_UNAVAILABLE);
    EXPECT_EQ(running, nullptr);
    std::filesystem::remove_all(files);
}

// The dynamic symbol table holds the five entry points and nothing else.
TEST(AutomationModule, ExportsTheFiveEntryPointsOnly) {
    const std::string image = ReadText(KEZ_TEST_MODULE);
    ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    ASSERT_EQ(std::memcmp(eh->e_ident, ELFMAG, SELFMAG), 0);
    // The section headers lie at the file offset given in the ELF header, so the whole table is
    // read in place from the image without loading the module.
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
    std::vector<std::string> exported;
    for (int s = 0; s < eh->e_shnum; ++s) {
        if (sections[s].sh_type != SHT_DYNSYM) continue;
        // For a symbol table, sh_link is the index of the section that holds its names, and
        // st_name is an offset into that section.
        const char* names = image.data() + sections[sections[s].sh_link].sh_offset;
        const auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[s].sh_offset);
        for (std::size_t k = 0; k < sections[s].sh_size / sizeof(Elf64_Sym); ++k) {
            const int bind = ELF64_ST_BIND(syms[k].st_info);
            // An undefined section index marks an import, which is skipped. Weak symbols are
            // counted with global ones because other modules can bind to either.
            if (syms[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
                exported.emplace_back(names + syms[k].st_name);
        }
    }
    // The symbol table has no order to rely on, so the names are sorted to match the alphabetical
    // list expected.
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllInstall",
                                                  "DllRegisterServer", "DllUnregisterServer"}));
}

// ---- kez-regsvr ----

TEST(AutomationModule, RegsvrTool) {
    TempRegistry registry;
    const std::string record = registry.UserFolder() + "/{47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}.class";
    const std::string machineRecord =
        registry.MachineFolder() + "/{47ddf46d-d7f4-4885-b8c4-fd111ff8c0db}.class";
    const std::string log = registry.Root() + "/regsvr.out";
    // Takes its arguments by value, so putting the program's path in front doesn't touch the
    // caller's list. It returns the exit code, or -1 if the tool was ended by a signal.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KEZ_REGSVR);
        interop::ChildProcess child(args, log);
        int status = -1;
        EXPECT_TRUE(child.WaitExit(30000, &status));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run({"--user", TestModule()}), 0) << ReadText(log);
    EXPECT_TRUE(Exists(record));
    EXPECT_FALSE(Exists(machineRecord));
    EXPECT_NE(ReadText(record).find("InprocServer32=" + TestModule()), std::string::npos);
    EXPECT_EQ(run({"-u", "--user", TestModule()}), 0) << ReadText(log);
    EXPECT_FALSE(Exists(record));

    // Without --user the same command works on the machine's record, both for registering and for
    // -u.
    EXPECT_EQ(run({TestModule()}), 0) << ReadText(log);
    EXPECT_TRUE(Exists(machineRecord));
    EXPECT_EQ(run({"-u", TestModule()}), 0) << ReadText(log);
    EXPECT_FALSE(Exists(machineRecord));

    // Exit code 2 stands for a command line the tool can't accept: no module, an unknown option or
    // two modules. Code 1 means that the arguments were fine but the module couldn't be
    // registered.
    EXPECT_EQ(run({}), 2);
    EXPECT_EQ(run({"--bogus", TestModule()}), 2);
    EXPECT_EQ(run({TestModule(), TestModule()}), 2);
    EXPECT_EQ(run({registry.Root() + "/missing.so"}), 1);
    EXPECT_EQ(run({PrivateCopy(KEZ_NOT_A_SERVER)}), 1);
    // The module without entry points must be reported by naming the function that wasn't found.
    EXPECT_NE(ReadText(log).find("DllRegisterServer"), std::string::npos) << ReadText(log);
}

}  // namespace
